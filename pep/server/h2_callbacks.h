#pragma once
// The nghttp2 session's callbacks for an h2c connection: each finds its connection in `user`
// and turns the library's event into the connection's work (new streams, header fields under
// their limits, request body bytes, whole frames, closed streams, reply bytes to send).
#include <nghttp2/nghttp2.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qv::pep {

class H2Connection;
struct H2Stream;

class H2Callbacks {
 public:
  // Sets the receiving callbacks on `cbs`.
  static void install(nghttp2_session_callbacks* cbs);
  // The library's allocations for one session, counted in `*live` (used on the session's
  // thread only): a header block takes a field's buffer at the length the field declares, before
  // its bytes come, so what a block still arriving costs is only known from them.
  static nghttp2_mem memory(size_t* live);
  // A stream's reply body, as its data provider's read.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);

 private:
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user);

  // A header block past a bound: its stream is reset (ENHANCE_YOUR_CALM) and what was kept of
  // its request goes.
  static void reset_offender(H2Connection& c, int32_t stream_id);
  static int calm_down(H2Connection& c, int32_t stream_id, bool request_block);
  static void drop_request(H2Stream& st);
};

}  // namespace qv::pep
