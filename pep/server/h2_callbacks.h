#pragma once
// The nghttp2 session's callbacks for an h2c connection: each finds the connection's events in
// `user` and hands the library's event on to it as it came (new streams, header fields, request
// body bytes, whole frames, closed streams, reply bytes to send). What a request keeps of its
// header fields (H2Request's calls) is here too.
#include <nghttp2/nghttp2.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::pep {

class H2Stream;

// What an h2c connection does with its session's events; the session's user data points here.
class H2SessionEvents {
 public:
  // A frame's header has come, before its payload (on_begin_frame).
  virtual void frame_begins(const nghttp2_frame_hd& hd) = 0;
  // A HEADERS frame begins a header block; nonzero (a callback failure) refuses its stream.
  virtual int headers_begin(const nghttp2_frame& frame) = 0;
  // One decoded field of the block; nonzero (a callback failure) resets its stream.
  virtual int header_field(const nghttp2_frame& frame, std::string_view name,
                           std::string_view value) = 0;
  // Request body bytes for a stream.
  virtual void data_chunk(int32_t stream_id, std::string_view data) = 0;
  // A frame has been taken whole.
  virtual void frame_received(const nghttp2_frame& frame) = 0;
  virtual void stream_closed(int32_t stream_id) = 0;
  // nghttp2 asks for at most `length` bytes of the stream's reply.
  virtual ssize_t send_body(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) = 0;

 protected:
  ~H2SessionEvents() = default;
};

class H2Callbacks {
 public:
  // Sets the receiving callbacks on `cbs`; the session's user data is an H2SessionEvents.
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
};

}  // namespace qv::pep
