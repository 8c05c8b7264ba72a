/*
 * Connects nghttp2's C callbacks to the connection's H2SessionEvents: each callback casts the
 * session's user data back to the events and passes the event on, with the library's bytes viewed
 * as string_views. on_begin_headers and on_header return the events' verdict and read_body its
 * byte count; the other callbacks always return 0. The file also gives the library an allocator
 * that records every live byte in a size_t the caller owns. H2Request's field handling is here
 * too: pseudo-headers go to their own members, cookie crumbs are joined, and other fields go to
 * headers.
 */
#include "pep/server/h2_callbacks.h"

#include "pep/server/h2_stream.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::pep {

namespace {

// A client may split `cookie` into crumbs (browsers do); the request carries them as the one
// field they are over HTTP/1.1, joined by "; ", so that an HTTP/1.1 upstream sees one Cookie
// line (RFC 9113, section 8.2.3). The header list's bound limits the joined value.
void add_cookie_crumb(HeaderMap& headers, std::string_view crumb) {
  // Only the first cookie entry grows, so crumbs "a=1" then "b=2" become "a=1; b=2"; with no
  // cookie entry yet, a new one is added.
  for (auto& [name, value] : headers.mutable_entries()) {
    if (name != "cookie") continue;
    value.append("; ").append(crumb);
    return;
  }
  headers.add("cookie", crumb);
}

// Each allocation carries its size ahead of it, at the alignment malloc gives.
constexpr size_t kSizeSlot = alignof(std::max_align_t);

// `user` is the size_t* that was given to memory().
size_t& live_of(void* user) {
  return *static_cast<size_t*>(user);
}

// The size is stored in the first slot and the caller gets the pointer just past it. With a
// 16-byte slot, a 100-byte request mallocs 116 bytes, returns p+16 and adds 100 to the live count;
// the check above stops size + slot from wrapping.
void* counted_malloc(size_t size, void* user) {
  if (size > SIZE_MAX - kSizeSlot) return nullptr;
  auto* p = static_cast<char*>(std::malloc(size + kSizeSlot));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  live_of(user) += size;
  return p + kSizeSlot;
}

// Reads the size back from the slot in front of the pointer, so only pointers from these functions
// may come here.
void counted_free(void* ptr, void* user) {
  if (ptr == nullptr) return;
  char* p = static_cast<char*>(ptr) - kSizeSlot;
  size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  live_of(user) -= size;
  std::free(p);
}

// The division check refuses an n * size that would wrap; size 0 passes any n and allocates an
// empty block.
void* counted_calloc(size_t n, size_t size, void* user) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = counted_malloc(n * size, user);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

// On failure the old block and its count stay as they were. Adding the new size before taking off
// the old keeps the unsigned total from going below zero in between.
void* counted_realloc(void* ptr, size_t size, void* user) {
  if (ptr == nullptr) return counted_malloc(size, user);
  if (size > SIZE_MAX - kSizeSlot) return nullptr;
  char* p = static_cast<char*>(ptr) - kSizeSlot;
  size_t old = 0;
  std::memcpy(&old, p, sizeof old);
  auto* q = static_cast<char*>(std::realloc(p, size + kSizeSlot));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &size, sizeof size);
  live_of(user) += size;
  live_of(user) -= old;
  return q + kSizeSlot;
}

H2SessionEvents& events_of(void* user) {
  return *static_cast<H2SessionEvents*>(user);
}

}  // namespace

nghttp2_mem H2Callbacks::memory(size_t* live) {
  return nghttp2_mem{live, &counted_malloc, &counted_free, &counted_calloc, &counted_realloc};
}

void H2Callbacks::install(nghttp2_session_callbacks* cbs) {
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::on_stream_close);
}

ssize_t H2Callbacks::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* flags, nghttp2_data_source* source, void* user) {
  // source->ptr is the stream that respond() set on the data provider.
  return events_of(user).send_body(*static_cast<H2Stream*>(source->ptr), buf, length, flags);
}

int H2Callbacks::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  events_of(user).frame_begins(*hd);
  return 0;
}

int H2Callbacks::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return events_of(user).headers_begin(*frame);
}

int H2Callbacks::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  return events_of(user).header_field(
      *frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
      std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int H2Callbacks::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                               size_t len, void* user) {
  events_of(user).data_chunk(stream_id, std::string_view(reinterpret_cast<const char*>(data), len));
  return 0;
}

int H2Callbacks::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  events_of(user).frame_received(*frame);
  return 0;
}

int H2Callbacks::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  events_of(user).stream_closed(stream_id);
  return 0;
}

void H2Request::take_field(std::string_view n, std::string_view v) {
  head_bytes += n.size() + v.size() + 32;
  if (n == ":method")
    method = v;
  else if (n == ":path")
    path = v;
  else if (n == ":authority")
    authority = v;
  else if (n == "cookie")
    add_cookie_crumb(headers, v);
  else if (!n.empty() && n[0] != ':')
    headers.add(n, v);
}

// Swapping with empty strings frees their memory, not just their contents; the HeaderList mark
// makes the connection ignore later fields of this stream.
void H2Request::drop_head() {
  oversize = Oversize::HeaderList;
  headers = HeaderMap();
  std::string().swap(method);
  std::string().swap(path);
  head_bytes = 0;
}

// Unlike drop_head, this leaves oversize and head_bytes as they are, and drops the admission,
// which lets go of what it counted.
void H2Request::drop() {
  headers = HeaderMap();
  std::string().swap(method);
  std::string().swap(path);
  admission.drop();
}

}  // namespace qv::pep
