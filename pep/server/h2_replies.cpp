#include "pep/server/h2_replies.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace qv::pep {

bool H2ReplyFlow::Sink::on_data(std::string_view chunk) {
  return flow_.upstream_data(*st_, chunk);
}

void H2ReplyFlow::Sink::on_end(bool ok) {
  flow_.upstream_end(*st_, ok);
}

bool H2ReplyFlow::upstream_data(H2Stream& st, std::string_view chunk) {
  if (st.closed() || host_.replies_closed()) return false;
  hold(st, chunk);
  resume(st);
  return read_on(st);
}

void H2ReplyFlow::upstream_end(H2Stream& st, bool ok) {
  auto stream = std::move(st.reply(*this).stream);  // released when this call returns
  if (st.closed() || host_.replies_closed()) return;
  // A reset submitted now would drop the head if it has not gone out yet (the upstream's head
  // and its break may come in one read): send resets the stream after it.
  resume(st);
  st.reply(*this).body = ok ? H2Reply::Body::Ended : H2Reply::Body::Cut;
  await_reader(st.reply(*this));
}

void H2ReplyFlow::resume(H2Stream& st) {
  const bool deferred = st.reply(*this).body == H2Reply::Body::Deferred;
  if (deferred) st.reply(*this).body = H2Reply::Body::Streaming;
  host_.resume_stream(st.id, deferred);
}

void H2ReplyFlow::stream_from(H2Stream& st, std::shared_ptr<BodyStream> upstream) {
  st.reply(*this).body = H2Reply::Body::Streaming;
  st.reply(*this).stream = std::move(upstream);
}

void H2ReplyFlow::start_streaming(H2Stream& st) {
  if (!st.reply(*this).stream) return;
  st.reply(*this).sink = std::make_unique<Sink>(*this, &st);
  // Kept: the upstream may end, and let go of itself, within its start.
  auto upstream = st.reply(*this).stream;
  upstream->start(st.reply(*this).sink.get());
}

bool H2ReplyFlow::whole(H2Stream& st, std::string body) {
  replies_.take(body.size());
  st.reply(*this).out = std::move(body);  // nothing was held for it before
  st.reply(*this).out_pos = 0;
  if (st.reply(*this).out.empty()) return false;
  st.reply(*this).body = H2Reply::Body::Ended;
  await_reader(st.reply(*this));
  return true;
}

void H2ReplyFlow::cancel_upstream(H2Stream& st) {
  if (auto upstream = std::move(st.reply(*this).stream)) upstream->cancel();
}

void H2ReplyFlow::await_reader(H2Reply& reply) {
  if (!reply.unread) {
    const auto now = ServerClock::now();
    reply.unread.emplace(H2Reply::Unread{now, Progress(now)});
  }
}

void H2ReplyFlow::hold(H2Stream& st, std::string_view chunk) {
  if (!chunk.empty()) await_reader(st.reply(*this));
  const size_t ahead = replies_.budget().relaxed() ? kRelaxedReadAhead : kReplyReadAhead;
  append_held(st.reply(*this).out, st.reply(*this).out_pos, chunk, ahead + kHeldSlack);
  replies_.take(chunk.size());
}

bool H2ReplyFlow::read_on(H2Stream& st) {
  const ReplyRoom room = replies_.read_on(st.reply(*this).held());
  if (room == ReplyRoom::Budget && !st.reply(*this).budget_wait) {
    st.reply(*this).budget_wait = true;
    waiting_.push_back(st.id);
  }
  return room == ReplyRoom::Read;
}

bool H2ReplyFlow::drop(H2Stream& st) {
  const size_t unsent = st.reply(*this).held();
  replies_.drop(unsent);
  std::string().swap(st.reply(*this).out);
  st.reply(*this).out_pos = 0;
  return unsent > 0;
}

std::shared_ptr<H2Stream> H2ReplyFlow::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2ReplyFlow::forget(H2Stream& st) {
  if (!st.reply(*this).budget_wait) return;
  st.reply(*this).budget_wait = false;
  std::erase(waiting_, st.id);
}

void H2ReplyFlow::read_on_all(int32_t gone) {
  for (const auto& [id, st] : streams_) {
    const H2Reply& r = st->reply(*this);
    if (id != gone && r.stream && !st->closed() && !r.budget_wait && read_on(*st)) {
      st->reply(*this).stream->resume();
    }
  }
}

void H2ReplyFlow::budget_room() {
  std::vector<int32_t> waiting;
  waiting.swap(waiting_);
  for (int32_t id : waiting) {
    auto st = find(id);
    if (!st) continue;
    st->reply(*this).budget_wait = false;
    if (st->reply(*this).stream && !st->closed() && read_on(*st)) st->reply(*this).stream->resume();
  }
}

bool H2ReplyFlow::shed_stalled() {
  if (!replies_.shedding()) return false;
  const auto now = ServerClock::now();
  std::vector<int32_t> stalled;
  auto next = ServerClock::time_point::max();
  for (const auto& [id, st] : streams_) {
    if (!st->reply(*this).unread || !st->reply_pending()) continue;
    const auto due = ReplyAccount::stall_due(st->reply(*this).unread->taken);
    if (due <= now) {
      stalled.push_back(id);
    } else {
      next = std::min(next, due);
    }
  }
  size_t freed = 0;
  for (int32_t id : stalled) {
    auto st = find(id);
    if (!st) continue;
    freed += st->reply(*this).held();
    host_.cancel_stalled(*st);
  }
  replies_.shed(stalled.size(), freed, next);
  return !stalled.empty();
}

ssize_t H2ReplyFlow::send(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  H2Reply& r = st.reply(*this);
  const size_t avail = r.held();
  const size_t n = std::min(avail, length);
  if (n > 0) std::memcpy(buf, r.out.data() + r.out_pos, n);
  r.out_pos += n;
  replies_.give(n);
  if (n > 0 && r.unread) r.unread->taken.add(n, ServerClock::now());
  // What has been sent is let go, so that a reply sent as fast as it comes holds little.
  if (r.out_pos == r.out.size()) {
    if (r.out.capacity() > kSentTrim) {
      std::string().swap(r.out);
    } else {
      r.out.clear();
    }
    r.out_pos = 0;
  } else if (r.out_pos >= kSentTrim && r.out_pos * 2 >= r.out.size()) {
    r.out.erase(0, r.out_pos);
    r.out_pos = 0;
  }
  if (r.held() == 0) {
    if (r.body == H2Reply::Body::Cut) {
      // Once the held bytes are out, nghttp2 resets the stream with INTERNAL_ERROR.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else if (r.body == H2Reply::Body::Ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      r.body = H2Reply::Body::Sent;
    } else if (n == 0) {
      r.body = H2Reply::Body::Deferred;
      r.unread.reset();
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  // The client took some: what is left has the whole send limit again.
  if (st.reply_pending()) {
    await_reader(r);
    r.unread->since = ServerClock::now();
  } else {
    r.unread.reset();
  }
  // A stream reads on as its own client takes its bytes, whatever the connection's other
  // streams hold, and whether or not it was waiting for the budget (which wakes its waiters
  // only an eighth below the bound).
  if (r.stream && read_on(st)) {
    forget(st);
    r.stream->resume();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace qv::pep
