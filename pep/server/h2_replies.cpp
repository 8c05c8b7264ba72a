#include "pep/server/h2_replies.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace qv::pep {

bool H2ReplyFlow::Sink::on_data(std::string_view chunk) {
  if (st_->closed() || flow_.host_.replies_closed()) return false;
  flow_.hold(*st_, chunk);
  flow_.host_.resume_stream(*st_);
  return flow_.read_on(*st_);
}

void H2ReplyFlow::Sink::on_end(bool ok) {
  H2Stream* keep = st_;
  auto stream = std::move(keep->stream);  // released when this call returns
  if (keep->closed() || flow_.host_.replies_closed()) return;
  // A reset submitted now would drop the head if it has not gone out yet (the upstream's head
  // and its break may come in one read): send resets the stream after it.
  flow_.host_.resume_stream(*keep);
  keep->reply = ok ? H2Stream::ReplyBody::Ended : H2Stream::ReplyBody::Cut;
  await_reader(*keep);
}

void H2ReplyFlow::await_reader(H2Stream& st) {
  if (!st.unread) {
    const auto now = ServerClock::now();
    st.unread.emplace(H2Stream::Unread{now, Progress(now)});
  }
}

void H2ReplyFlow::hold(H2Stream& st, std::string_view chunk) {
  if (!chunk.empty()) await_reader(st);
  const size_t ahead = replies_.budget().relaxed() ? kRelaxedReadAhead : kReplyReadAhead;
  append_held(st.out, st.out_pos, chunk, ahead + kHeldSlack);
  replies_.take(chunk.size());
}

bool H2ReplyFlow::read_on(H2Stream& st) {
  const ReplyRoom room = replies_.read_on(st.out.size() - st.out_pos);
  if (room == ReplyRoom::Budget && !st.budget_wait) {
    st.budget_wait = true;
    waiting_.push_back(st.id);
  }
  return room == ReplyRoom::Read;
}

bool H2ReplyFlow::drop(H2Stream& st) {
  const size_t unsent = st.out.size() - st.out_pos;
  replies_.drop(unsent);
  std::string().swap(st.out);
  st.out_pos = 0;
  return unsent > 0;
}

std::shared_ptr<H2Stream> H2ReplyFlow::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2ReplyFlow::forget(H2Stream& st) {
  if (!st.budget_wait) return;
  st.budget_wait = false;
  std::erase(waiting_, st.id);
}

void H2ReplyFlow::read_on_all(int32_t gone) {
  for (const auto& [id, st] : streams_) {
    if (id != gone && st->stream && !st->closed() && !st->budget_wait && read_on(*st)) {
      st->stream->resume();
    }
  }
}

void H2ReplyFlow::budget_room() {
  std::vector<int32_t> waiting;
  waiting.swap(waiting_);
  for (int32_t id : waiting) {
    auto st = find(id);
    if (!st) continue;
    st->budget_wait = false;
    if (st->stream && !st->closed() && read_on(*st)) st->stream->resume();
  }
}

bool H2ReplyFlow::shed_stalled() {
  if (!replies_.shedding()) return false;
  const auto now = ServerClock::now();
  std::vector<int32_t> stalled;
  auto next = ServerClock::time_point::max();
  for (const auto& [id, st] : streams_) {
    if (!st->unread || !st->reply_pending()) continue;
    const auto due = ReplyAccount::stall_due(st->unread->taken);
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
    freed += st->out.size() - st->out_pos;
    host_.cancel_stalled(*st);
  }
  replies_.shed(stalled.size(), freed, next);
  return !stalled.empty();
}

ssize_t H2ReplyFlow::send(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  const size_t avail = st.out.size() - st.out_pos;
  const size_t n = std::min(avail, length);
  if (n > 0) std::memcpy(buf, st.out.data() + st.out_pos, n);
  st.out_pos += n;
  replies_.give(n);
  if (n > 0 && st.unread) st.unread->taken.add(n, ServerClock::now());
  // What has been sent is let go, so that a reply sent as fast as it comes holds little.
  if (st.out_pos == st.out.size()) {
    if (st.out.capacity() > kSentTrim) {
      std::string().swap(st.out);
    } else {
      st.out.clear();
    }
    st.out_pos = 0;
  } else if (st.out_pos >= kSentTrim && st.out_pos * 2 >= st.out.size()) {
    st.out.erase(0, st.out_pos);
    st.out_pos = 0;
  }
  if (st.out.size() - st.out_pos == 0) {
    if (st.reply == H2Stream::ReplyBody::Cut) {
      // Once the held bytes are out, nghttp2 resets the stream with INTERNAL_ERROR.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else if (st.reply == H2Stream::ReplyBody::Ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.reply = H2Stream::ReplyBody::Sent;
    } else if (n == 0) {
      st.reply = H2Stream::ReplyBody::Deferred;
      st.unread.reset();
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  // The client took some: what is left has the whole send limit again.
  if (st.reply_pending()) {
    await_reader(st);
    st.unread->since = ServerClock::now();
  } else {
    st.unread.reset();
  }
  // A stream reads on as its own client takes its bytes, whatever the connection's other
  // streams hold, and whether or not it was waiting for the budget (which wakes its waiters
  // only an eighth below the bound).
  if (st.stream && read_on(st)) {
    forget(st);
    st.stream->resume();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace qv::pep
