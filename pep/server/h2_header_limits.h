#pragma once
// The bounds on an h2c connection's header blocks, and what a block past them costs.
#include "pep/server/config.h"

#include <cstddef>
#include <string_view>

namespace qv::pep {

// The head's bound (config.h) on the decoded header block, each field counted as its name, its
// value and 32 bytes: a few bytes of HPACK may name a 4 KB table entry again and again.
constexpr size_t kMaxHeaderList = kMaxRequestHead;
// Every field of a block costs its decoding and the library's checks, whatever becomes of the
// request: one byte may name a 4 KB table entry. At the field past kMaxHeaderFields (config.h,
// as over HTTP/1.1) its stream is reset (ENHANCE_YOUR_CALM), so that the library decodes the
// rest of the block for its table only, without checking or handing on a field. One such block,
// or one over the list's bound, costs its stream alone; a second block over either bound on the
// connection is not a request but work for the server, and the connection ends.
// A client may split `cookie` into crumbs, one field each, as browsers do: a block's crumbs
// count as the one field they are over HTTP/1.1 while the block is within the list's bound,
// which bounds them by their bytes. Past it each crumb counts, as the block is refused anyway.

// Counts the header block being decoded (one at a time on a connection) and the blocks past a
// bound so far, and tells what each field costs.
class H2HeaderLimits {
 public:
  enum class Verdict {
    Keep,           // within the bounds (or in a block already refused)
    Passed,         // this field passed the list's bound: the block is refused once it ends
    CutStream,      // past the field count: the block's stream is reset at this field
    EndConnection,  // a second block past a bound on the connection
  };
  // A header block begins: trailers too are a block of their own, under the same bounds.
  void begin_block() {
    fields_ = 0;
    bytes_ = 0;
    cookies_ = 0;
  }
  // Each field counts as its name, its value and 32 bytes. Pseudo-header fields are not counted
  // against the field bound, as an HTTP/1.1 request line is not: the library lets each through
  // once at most, and only ahead of the others.
  Verdict field(std::string_view name, size_t value) {
    const bool pseudo = !name.empty() && name.front() == ':';
    const bool crumb = name == "cookie" && cookies_++ > 0 && bytes_ <= kMaxHeaderList;
    if (!pseudo && !crumb && ++fields_ > kMaxHeaderFields) {
      // A block already over the list's bound has counted as the connection's offence.
      if (bytes_ > kMaxHeaderList) --offences_;
      return ++offences_ > 1 ? Verdict::EndConnection : Verdict::CutStream;
    }
    const bool within = bytes_ <= kMaxHeaderList;
    bytes_ += name.size() + value + 32;
    if (within && bytes_ > kMaxHeaderList) {
      return ++offences_ > 1 ? Verdict::EndConnection : Verdict::Passed;
    }
    return Verdict::Keep;
  }

 private:
  size_t fields_ = 0;
  size_t bytes_ = 0;
  size_t cookies_ = 0;   // cookie fields in the block
  size_t offences_ = 0;  // blocks past the field count or the list's bound
};

}  // namespace qv::pep
