/*
 * Drives an HTTP/2 client session over a RawConnection for tests: nghttp2 callbacks fill a
 * per-stream record with status, headers, body and close code, and count received PING ACKs, the
 * server's SETTINGS and the DATA bytes sent. Requests are submitted as POSTs whose bodies are
 * served from a Source kept alive in sources_, so a body can stop short of its end or close with
 * trailers. Nothing moves until pump or ping runs: they write what the session has queued and feed
 * it what arrives, and only then do the callbacks fire.
 */
#include "pep/tests/support/h2_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::pep::testing {

H2Client::H2Client(uint16_t port, bool auto_window_update) : conn_(port) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
              const uint8_t* v, size_t vl, uint8_t, void* u) {
        // operator[] creates the stream's record on first sight, so fields of any stream id land
        // somewhere; :status goes into the number and every other field is kept in arrival order.
        auto& st = static_cast<H2Client*>(u)->streams_[f->hd.stream_id];
        const std::string_view name(reinterpret_cast<const char*>(n), nl);
        const std::string value(reinterpret_cast<const char*>(v), vl);
        if (name == ":status") {
          // atoi of a non-numeric status yields 0, the same value a stream with no status keeps.
          st.status = std::atoi(value.c_str());
        } else {
          st.headers.emplace_back(name, value);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
        static_cast<H2Client*>(u)->streams_[id].body.append(reinterpret_cast<const char*>(d), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
        auto& st = static_cast<H2Client*>(u)->streams_[id];
        // error_code 0 after closed means a close with NO_ERROR; any other value is the code the
        // stream ended with.
        st.closed = true;
        st.error_code = code;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
        auto* self = static_cast<H2Client*>(u);
        const bool ack = (f->hd.flags & NGHTTP2_FLAG_ACK) != 0;
        // Only the server's own SETTINGS count here, not the ACK of ours, whose arrival says
        // nothing about the server's values.
        if (f->hd.type == NGHTTP2_SETTINGS && !ack) self->settings_received_ = true;
        if (f->hd.type == NGHTTP2_PING && ack) ++self->ping_acks_;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
        // hd.length is the frame's payload length, so data_sent_ sums what has left the session,
        // not what was submitted.
        if (f->hd.type == NGHTTP2_DATA) static_cast<H2Client*>(u)->data_sent_ += f->hd.length;
        return 0;
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The option is the inverse flag: a false auto_window_update turns automatic WINDOW_UPDATE
  // frames off.
  nghttp2_option_set_no_auto_window_update(opt, auto_window_update ? 0 : 1);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // The session sends the connection preface itself.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

int32_t H2Client::submit(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string body, bool end,
                         std::vector<std::pair<std::string, std::string>> trailers) {
  // The Source lives on the heap and in sources_ because the session reads the body through its
  // address long after submit returns; growing sources_ moves the pointers, not the Sources.
  auto src = std::make_unique<Source>();
  src->data = std::move(body);
  src->end = end;
  src->trailers = std::move(trailers);
  // Pseudo-headers must precede regular fields, so they go first and the caller's headers after
  // them.
  std::vector<std::pair<std::string, std::string>> all = {{":method", "POST"}, {":scheme", "http"}};
  if (authority) all.emplace_back(":authority", *authority);
  all.emplace_back(":path", path);
  all.insert(all.end(), headers.begin(), headers.end());
  // nva points into the strings of all, so it is used only within this call.
  auto nva = to_nv(all);
  nghttp2_data_provider prd{};
  prd.source.ptr = src.get();
  prd.read_callback = &H2Client::read_body;
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, src.get());
  // The stream id is known only once submit returns; read_body, which runs later from mem_send,
  // needs it and the session to submit trailers.
  src->session = session_;
  src->id = id;
  sources_.push_back(std::move(src));
  return id;
}

std::vector<nghttp2_nv> H2Client::to_nv(const std::vector<std::pair<std::string, std::string>>& h) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

ssize_t H2Client::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* s = static_cast<Source*>(source->ptr);
  // Copies as much as the frame allows: 20000 bytes with length 16384 give 16384 now and 3616 on
  // the next call.
  const size_t n = std::min(length, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  if (s->pos == s->data.size()) {
    if (!s->end) {
      // An open body with nothing left defers the stream, which then stays open with no
      // END_STREAM.
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = to_nv(s->trailers);
      nghttp2_submit_trailer(s->session, s->id, nva.data(), nva.size());
    }
  }
  return static_cast<ssize_t>(n);
}

bool H2Client::ping(std::chrono::milliseconds limit) {
  // The count before the PING is the baseline: any ACK counted after it ends the wait.
  const size_t before = ping_acks_;
  // The session sends a PING ahead of frames queued before it: those go first.
  send_pending();
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  pump([&] { return ping_acks_ > before; }, limit);
  return ping_acks_ > before;
}

}  // namespace qv::pep::testing
