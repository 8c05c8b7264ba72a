/*
 * Builds HTTP/2 bytes by hand (HPACK integers and literals, frame headers, the preface, header
 * blocks split into CONTINUATION frames) and sends them over a RawConnection. RawH2 reassembles
 * incoming bytes into frames in take, acknowledges the server's SETTINGS, gathers header blocks
 * and decodes them with an nghttp2 inflater, and records each stream's status, body, end and reset
 * along with any GOAWAY. Replies are seen only when read_until pulls bytes into take.
 */
#include "pep/tests/support/raw_h2.h"

#include <cstdlib>

namespace qv::pep::testing {

std::string hpack_int(uint8_t first, int prefix_bits, size_t v) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  std::string out;
  // Values below the prefix's maximum fit in the first byte; prefix 5 and v 1337 give first|31,
  // then 0x9a and 0x0a.
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  // Seven bits per byte, low bits first, with the high bit marking that more follow.
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}

std::string hpack_literal(bool indexed, std::string_view name, std::string_view value) {
  // 0x40 with a 6-bit index and 0x00 with a 4-bit index are the literal forms with and without
  // indexing; index 0 means a literal name follows.
  std::string out = hpack_int(indexed ? 0x40 : 0x00, indexed ? 6 : 4, 0);
  // Length prefixes leave the top bit clear, so neither string is Huffman coded.
  out += hpack_int(0, 7, name.size());
  out += name;
  out += hpack_int(0, 7, value.size());
  out += value;
  return out;
}

std::string h2_frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  const size_t n = payload.size();
  // Length takes 24 bits and the stream id 31 bits plus the reserved bit, all big-endian; only the
  // low 24 bits of a longer payload's size are written.
  std::string f = {static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  f.append(payload);
  return f;
}

std::string h2_preface() {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
}

std::string h2_headers(int32_t stream, std::string_view block, size_t piece, bool end_stream) {
  std::string out;
  size_t at = 0;
  do {
    // For a 10-byte block and piece 4: HEADERS of 4, CONTINUATION of 4, CONTINUATION of 2 with
    // END_HEADERS. An empty block gives one empty HEADERS frame.
    const bool last = at + piece >= block.size();
    uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
    // END_STREAM goes on the HEADERS frame only, never on a CONTINUATION.
    if (at == 0 && end_stream) flags |= NGHTTP2_FLAG_END_STREAM;
    out += h2_frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                    block.substr(at, piece));
    at += piece;
  } while (at < block.size());
  return out;
}

RawH2::RawH2(uint16_t port) : conn_(port) {
  nghttp2_hd_inflate_new(&inflater_);
  // The server's SETTINGS arrive later and are acknowledged in on_frame.
  conn_.send(h2_preface());
}

bool RawH2::window_update(int32_t stream, uint32_t increment) {
  std::string payload(4, '\0');
  // The increment goes out big-endian.
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(increment >> (24 - 8 * i));
  return conn_.send(h2_frame(NGHTTP2_WINDOW_UPDATE, 0, stream, payload));
}

RawH2::~RawH2() {
  nghttp2_hd_inflate_del(inflater_);
}

void RawH2::take(const std::string& bytes) {
  in_ += bytes;
  while (in_.size() >= 9) {
    const auto* b = reinterpret_cast<const uint8_t*>(in_.data());
    const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    // A frame that has only partly arrived stays in in_ until the rest comes with a later take.
    if (in_.size() < 9 + len) break;
    const int32_t sid =
        static_cast<int32_t>(((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8]);
    on_frame(b[3], b[4], sid, in_.substr(9, len));
    in_.erase(0, 9 + len);
  }
}

void RawH2::on_frame(uint8_t type, uint8_t flags, int32_t sid, const std::string& payload) {
  auto code = [&](size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data()) + at;
    // Reads a big-endian 32-bit word at offset at, or 0 when the payload is too short to hold one.
    return payload.size() < at + 4
               ? 0u
               : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  switch (type) {
    case NGHTTP2_SETTINGS:
      if (!(flags & NGHTTP2_FLAG_ACK)) {
        conn_.send(h2_frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
      }
      break;
    case NGHTTP2_HEADERS:
      // A HEADERS frame starts a new block; its END_STREAM is held until the block is decoded.
      block_ = payload;
      block_end_ = flags & NGHTTP2_FLAG_END_STREAM;
      if (flags & NGHTTP2_FLAG_END_HEADERS) decode(sid);
      break;
    case NGHTTP2_CONTINUATION:
      block_ += payload;
      if (flags & NGHTTP2_FLAG_END_HEADERS) decode(sid);
      break;
    case NGHTTP2_DATA:
      streams_[sid].body += payload;
      if (flags & NGHTTP2_FLAG_END_STREAM) streams_[sid].ended = true;
      break;
    case NGHTTP2_RST_STREAM:
      streams_[sid].reset = code(0);
      break;
    case NGHTTP2_GOAWAY:
      goaway_ = code(4);
      // GOAWAY carries the last stream id first and the error code after it.
      goaway_last_ = static_cast<int32_t>(code(0) & 0x7fffffffu);
      break;
    default:
      break;
  }
}

void RawH2::decode(int32_t sid) {
  auto* p = reinterpret_cast<uint8_t*>(block_.data());
  size_t left = block_.size();
  for (;;) {
    nghttp2_nv nv;
    int fl = 0;
    // One inflater serves every block, since HPACK's dynamic table follows all blocks in order;
    // each block is passed as final input.
    const ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &fl, p, left, 1);
    if (rv < 0) break;
    p += rv;
    left -= static_cast<size_t>(rv);
    if ((fl & NGHTTP2_HD_INFLATE_EMIT) &&
        std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
      streams_[sid].status =
          std::atoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen).c_str());
    }
    if (fl & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    // No bytes taken and nothing emitted means no progress, which would otherwise loop forever.
    if (rv == 0 && !(fl & NGHTTP2_HD_INFLATE_EMIT)) break;
  }
  // The stream ends only once its header block is decoded, whichever frame carried END_STREAM.
  if (block_end_) streams_[sid].ended = true;
}

}  // namespace qv::pep::testing
