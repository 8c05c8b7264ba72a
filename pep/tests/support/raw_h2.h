// h2c written frame by frame, with HPACK by hand: for header blocks no client library sends
// (oversized, flooding, malformed), and the frames the server answers them with.
#pragma once

#include "pep/tests/support/raw_connection.h"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::pep::testing {

// An HPACK integer with a `prefix_bits` prefix, its first byte or'ed with `first`.
std::string hpack_int(uint8_t first, int prefix_bits, size_t v);
// A literal field with a new name, entered into the dynamic table or not; no Huffman coding.
std::string hpack_literal(bool indexed, std::string_view name, std::string_view value);
// One frame: its nine-byte header and `payload`.
std::string h2_frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);
// The connection preface and an empty SETTINGS frame.
std::string h2_preface();
// `block` as one HEADERS frame, or as HEADERS and CONTINUATION frames of `piece` bytes.
std::string h2_headers(int32_t stream, std::string_view block, size_t piece, bool end_stream);

// An h2c connection written frame by frame, whose answers are decoded as they come.
class RawH2 {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool ended = false;
    std::optional<uint32_t> reset;  // the RST_STREAM error code
  };

  explicit RawH2(uint16_t port);
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  bool send(std::string_view bytes) { return conn_.send(bytes); }
  bool send_headers(int32_t stream, std::string_view block, size_t piece, bool end_stream) {
    return conn_.send(h2_headers(stream, block, piece, end_stream));
  }
  bool send_data(int32_t stream, std::string_view data) {
    return conn_.send(h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, data));
  }
  // Lets the server send `increment` more bytes on `stream` (0: the connection).
  bool window_update(int32_t stream, uint32_t increment);
  // Reads frames until `pred()` holds, the connection ends, or `limit` passes.
  template <class P>
  void read_until(P pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && !conn_.closed() && std::chrono::steady_clock::now() < deadline) {
      take(conn_.read_for(std::chrono::milliseconds(10)));
    }
  }
  Stream& stream(int32_t id) { return streams_[id]; }
  bool done(int32_t id) { return streams_[id].ended || streams_[id].reset.has_value(); }
  // The error code of the GOAWAY received, if one was.
  std::optional<uint32_t> goaway() const { return goaway_; }
  // Its last-stream-id.
  std::optional<int32_t> goaway_last() const { return goaway_last_; }
  bool closed() const { return conn_.closed(); }
  // The server has read everything sent so far (see RawConnection::peer_has_read).
  bool peer_has_read() const { return conn_.peer_has_read(); }
  int fd() const { return conn_.fd(); }

 private:
  void take(const std::string& bytes);
  void on_frame(uint8_t type, uint8_t flags, int32_t sid, const std::string& payload);
  void decode(int32_t sid);

  RawConnection conn_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  std::string block_;
  bool block_end_ = false;
  std::optional<uint32_t> goaway_;
  std::optional<int32_t> goaway_last_;
  std::map<int32_t, Stream> streams_;
};

}  // namespace qv::pep::testing
