#pragma once
// An incremental reader of HTTP/1.x responses as the plain-http upstream client receives them:
// interim 1xx heads are skipped, the final head is reported once, then the body's bytes with
// their framing taken off; trailer fields are dropped.
#include "pep/http/http_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::pep {

// One response header line without its line ending, as both upstream clients accept it: a
// token name, a colon, and a value without control characters other than tab, trimmed of
// spaces and tabs. Nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> response_header_line(
    std::string_view line);

class ResponseParser {
 public:
  // A head larger than this (interim heads each on their own) is refused.
  static constexpr size_t kMaxHead = 256 * 1024;

  enum class Step {
    More,  // everything given was used (or kept for later); more input is needed
    Head,  // the final head: status(), headers()
    Data,  // a piece of the body in `data`
    Done,  // the response is complete
    Error  // the response is malformed: error()
  };

  // Reads from the front of `in` up to the next step and drops what it used from `in`. A head
  // is only read once it is whole: until then `in` is left as it is and More is returned, so
  // the caller must keep the bytes and offer them again with more behind them.
  Step next(std::string_view& in, std::string_view& data);
  // The upstream closed its side: Done for a body that runs to the close, Error otherwise.
  Step eof();

  int status() const { return status_; }
  HeaderMap& headers() { return headers_; }
  // Whether the connection may carry another request once this response is Done; never after
  // a malformed or cut-off response.
  bool reusable() const { return keep_alive_ && !until_close_ && state_ != State::Error; }
  // Whether any byte of a response has been read.
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Error };
  Step fail(std::string why);
  Step read_head(std::string_view& in);
  // Reads one line ending in LF (an optional CR before it is dropped); nothing if incomplete.
  std::optional<std::string_view> take_line(std::string_view& in);

  State state_ = State::Head;
  int status_ = 0;
  HeaderMap headers_;
  bool keep_alive_ = true;
  bool until_close_ = false;
  bool started_ = false;
  uint64_t left_ = 0;         // of the content length or the current chunk
  size_t head_searched_ = 0;  // of a waiting head, the bytes already searched for its end
  std::string partial_line_;  // a chunk-size or trailer line split across reads
  std::string joined_;        // the last such line, whole
  size_t trailer_bytes_ = 0;  // of the trailer lines so far, line ends included
  std::string error_;
};

}  // namespace qv::pep
