#include "pep/server/h2_callbacks.h"

#include "pep/server/h2_connection.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/request_refusal.h"

#include <cstdlib>
#include <cstring>

namespace qv::pep {

namespace {

// A client may split `cookie` into crumbs (browsers do); the request carries them as the one
// field they are over HTTP/1.1, joined by "; ", so that an HTTP/1.1 upstream sees one Cookie
// line (RFC 9113, section 8.2.3). The header list's bound limits the joined value.
void add_cookie_crumb(HeaderMap& headers, std::string_view crumb) {
  for (auto& [name, value] : headers.mutable_entries()) {
    if (name != "cookie") continue;
    value.append("; ").append(crumb);
    return;
  }
  headers.add("cookie", crumb);
}

// Each allocation carries its size ahead of it, at the alignment malloc gives.
constexpr size_t kSizeSlot = alignof(std::max_align_t);

size_t& live_of(void* user) {
  return *static_cast<size_t*>(user);
}

void* counted_malloc(size_t size, void* user) {
  if (size > SIZE_MAX - kSizeSlot) return nullptr;
  auto* p = static_cast<char*>(std::malloc(size + kSizeSlot));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  live_of(user) += size;
  return p + kSizeSlot;
}

void counted_free(void* ptr, void* user) {
  if (ptr == nullptr) return;
  char* p = static_cast<char*>(ptr) - kSizeSlot;
  size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  live_of(user) -= size;
  std::free(p);
}

void* counted_calloc(size_t n, size_t size, void* user) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = counted_malloc(n * size, user);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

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
  auto* self = static_cast<H2Connection*>(user);
  return self->flow_.send(*static_cast<H2Stream*>(source->ptr), buf, length, flags);
}

// A header block is decoded to its end whatever becomes of its stream, even one the library
// refuses before it is ours: from its HEADERS frame to the first frame after it that is not its
// CONTINUATION, what the library takes meanwhile is the block's.
int H2Callbacks::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (hd->type == NGHTTP2_HEADERS) {
    self->begin_block(hd->stream_id);
  } else if (hd->type != NGHTTP2_CONTINUATION) {
    self->end_block();
  }
  return 0;
}

int H2Callbacks::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  self->header_limits_.begin_block();
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (self->calm_) {
    // Opened in the same read as the block that ended the connection, before its GOAWAY.
    nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  self->prev_begun_ = self->last_begun_;
  self->last_begun_ = frame->hd.stream_id;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->admission = BodyAdmission(self->core().budget(), *self, st->id);
  self->streams_[st->id] = std::move(st);
  self->incomplete_.insert(frame->hd.stream_id);
  return 0;
}

int H2Callbacks::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const bool request_block = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  // A header block past a bound: the first one on the connection costs its stream alone,
  // the second ends the connection. A block past the field count is cut at this field (its
  // stream reset); one past the list's bound is refused with 431 once it has ended. A 431
  // sent now would not go out: the library's reset, which it must be told of to stop checking
  // the rest of the block, drops a reply not yet sent.
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  bool passed = false;
  switch (self->header_limits_.field(n, valuelen)) {
    case H2HeaderLimits::Verdict::Keep:
      break;
    case H2HeaderLimits::Verdict::Passed:
      passed = true;
      break;
    case H2HeaderLimits::Verdict::CutStream:
      reset_offender(*self, frame->hd.stream_id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    case H2HeaderLimits::Verdict::EndConnection:
      return calm_down(*self, frame->hd.stream_id, request_block);
  }
  auto st = self->find(frame->hd.stream_id);
  if (!st || st->stage() != H2Stream::Stage::Receiving ||
      st->oversize == H2Stream::Oversize::HeaderList) {
    return 0;
  }
  if (passed) {
    // Refused once the block has ended; what was kept of it goes now.
    st->oversize = H2Stream::Oversize::HeaderList;
    st->headers = HeaderMap();
    std::string().swap(st->method);
    std::string().swap(st->path);
    st->head_bytes = 0;
    return 0;
  }
  // Trailer fields never join the request's headers.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  st->head_bytes += namelen + valuelen + 32;
  if (n == ":method")
    st->method = v;
  else if (n == ":path")
    st->path = v;
  else if (n == ":authority")
    st->authority = v;
  else if (n == "cookie")
    add_cookie_crumb(st->headers, v);
  else if (!n.empty() && n[0] != ':')
    st->headers.add(n, v);
  return 0;
}

int H2Callbacks::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                               size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  nghttp2_session* session = self->session_.get();
  // The connection's window never holds a stream up; the streams' windows bound the buffer.
  nghttp2_session_consume_connection(session, len);
  auto st = self->find(stream_id);
  if (!st || st->stage() != H2Stream::Stage::Receiving) {
    nghttp2_session_consume_stream(session, stream_id, len);  // not kept
    return 0;
  }
  st->buffered += len;
  self->buffered_ += len;
  if (self->may_grow(stream_id)) {
    nghttp2_session_consume_stream(session, stream_id, len);
  } else {
    st->owed += len;
  }
  if (st->admission.body().size() + len > kBodyLimit) {
    st->oversize = H2Stream::Oversize::Body;
    self->dispatch(st);  // refused as soon as the limit is passed
    return 0;
  }
  st->admission.append(std::string_view(reinterpret_cast<const char*>(data), len), kBodyLimit);
  return 0;
}

int H2Callbacks::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) self->end_block();
  auto st = self->find(frame->hd.stream_id);
  if (!st) return 0;
  const bool request_head =
      frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  if (request_head && st->stage() == H2Stream::Stage::Receiving) {
    st->admission.head(st->head_bytes, st->head_bytes, true);
  }
  if (request_head && self->core().loopback_guard() &&
      st->oversize != H2Stream::Oversize::HeaderList) {
    auto allowed = check_loopback_request(st->headers, st->authority, ":authority");
    if (!allowed) st->refusal = std::move(allowed).error();
  }
  // Judged once a frame has been taken whole, once it has waited holding bytes: a stream
  // overshoots the budget by one frame at most.
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0 &&
      st->stage() == H2Stream::Stage::Receiving && !st->admission.judge()) {
    self->refuse_over_budget(*st);
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
      st->oversize == H2Stream::Oversize::HeaderList) {
    self->dispatch(st);
  } else if (request_head && first_refusal(st->facts()) != RequestRefusal::None) {
    self->dispatch(st);  // answered without its body
  }
  return 0;
}

int H2Callbacks::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  if (st->stage() == H2Stream::Stage::Receiving) self->release_window(*st);
  st->admission.drop();
  self->mark_gone(*st);
  if (!self->closed()) self->update_deadline();
  return 0;
}

void H2Callbacks::reset_offender(H2Connection& c, int32_t stream_id) {
  nghttp2_submit_rst_stream(c.session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                            NGHTTP2_ENHANCE_YOUR_CALM);
  if (auto st = c.find(stream_id); st && st->move_to(H2Stream::Stage::Dispatched)) {
    // Never handed on.
    c.release_window(*st);
    drop_request(*st);
  }
}

// Ends a connection whose client floods it with header work: GOAWAY (ENHANCE_YOUR_CALM)
// naming the last stream taken before the offending block, whose own stream is reset, and the
// streams whose request is still arriving are refused (unlike the drain's, which finish: this
// client's are not worth the wait). The streams being answered finish; the connection closes
// once they have and the GOAWAY is out.
int H2Callbacks::calm_down(H2Connection& c, int32_t stream_id, bool request_block) {
  c.calm_ = true;
  c.begin_draining();
  const int32_t last = request_block ? c.prev_begun_ : c.last_begun_;
  reset_offender(c, stream_id);
  nghttp2_submit_goaway(c.session_.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_ENHANCE_YOUR_CALM,
                        nullptr, 0);
  for (auto& [id, st] : c.streams_) {
    if (id != stream_id && st->stage() == H2Stream::Stage::Receiving) {
      nghttp2_submit_rst_stream(c.session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
  }
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// What was kept of a request that will not be handed on.
void H2Callbacks::drop_request(H2Stream& st) {
  st.headers = HeaderMap();
  std::string().swap(st.method);
  std::string().swap(st.path);
  st.admission.drop();
}

}  // namespace qv::pep
