#include "pep/server/http2_session.h"

#include "pep/server/h2_connection.h"
#include "pep/server/route.h"

#include <string>
#include <vector>

namespace qv::pep {

void H2Connection::respond(const std::shared_ptr<H2Stream>& st, Reply reply) {
  if (st->closed() || closed() || st->stage == H2Stream::Stage::Answered) return;
  st->stage = H2Stream::Stage::Answered;
  st->gone_cb = nullptr;
  const std::string status = std::to_string(reply.status);
  std::vector<nghttp2_nv> nva;
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  std::string length;
  for (const auto& [name, value] : reply.headers.entries()) nva.push_back(nv(name, value));
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = &H2Callbacks::read_body;
  if (!may_have_body(reply.status)) {
    if (reply.stream) reply.stream->cancel();
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), nullptr);
  } else if (reply.stream) {
    st->reply = H2Stream::ReplyBody::Streaming;
    st->stream = reply.stream;
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), &prd);
    st->sink = std::make_unique<H2ReplyFlow::Sink>(*this, st.get());
    reply.stream->start(st->sink.get());
  } else {
    length = std::to_string(reply.body.size());
    nva.push_back(nv("content-length", length));
    replies_.take(reply.body.size());
    st->out = std::move(reply.body);  // nothing was held for it before
    if (!st->out.empty()) {
      st->reply = H2Stream::ReplyBody::Ended;
      H2ReplyFlow::await_reader(*st);
    }
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(),
                            st->out.empty() ? nullptr : &prd);
  }
  schedule_flush();
}

void H2Exchange::respond(Reply reply) {
  conn_->respond(st_, std::move(reply));
}
bool H2Exchange::gone() const {
  return conn_->gone(*st_);
}
void H2Exchange::on_gone(std::function<void()> f) {
  if (!st_->closed()) st_->gone_cb = std::move(f);
}
std::shared_ptr<UpstreamShare> H2Exchange::upstream_share() const {
  return conn_->upstream_share();
}

void start_http2_session(ServerCore& core, size_t loop, tcp::socket sock, std::string initial) {
  auto c = std::make_shared<H2Connection>(core, loop, std::move(sock), std::move(initial));
  c->registered();
  if (c->start() && core.shutting_down()) c->drain();
}

}  // namespace qv::pep
