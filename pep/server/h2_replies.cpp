#include "pep/server/h2_replies.h"

#include "pep/server/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace qv::pep {

bool H2ReplyFlow::Sink::on_data(std::string_view chunk) {
  if (st_->closed() || conn_.closed()) return false;
  conn_.flow_.hold(*st_, chunk);
  conn_.resume_stream(*st_);
  return conn_.flow_.read_on(*st_);
}

void H2ReplyFlow::Sink::on_end(bool ok) {
  H2Stream* keep = st_;
  auto stream = std::move(keep->stream);  // released when this call returns
  if (keep->closed() || conn_.closed()) return;
  // A reset submitted now would drop the head if it has not gone out yet (the upstream's head
  // and its break may come in one read): send resets the stream after it.
  keep->cut = !ok;
  conn_.resume_stream(*keep);
  keep->reply = H2Stream::ReplyBody::Ended;
  await_reader(*keep);
}

void H2ReplyFlow::await_reader(H2Stream& st) {
  const auto now = ServerClock::now();
  if (!st.unread_since) st.unread_since = now;
  if (!st.judged) {
    st.judged = true;
    st.taken.restart(now);
  }
}

void H2ReplyFlow::hold(H2Stream& st, std::string_view chunk) {
  if (!chunk.empty()) await_reader(st);
  const size_t ahead = conn_.replies_.budget().relaxed() ? kRelaxedReadAhead : kReplyReadAhead;
  append_held(st.out, st.out_pos, chunk, ahead + 16 * 1024);
  conn_.replies_.take(chunk.size());
}

bool H2ReplyFlow::read_on(H2Stream& st) {
  const ReplyRoom room = conn_.replies_.read_on(st.out.size() - st.out_pos);
  if (room == ReplyRoom::Budget && !st.budget_wait) {
    st.budget_wait = true;
    waiting_.push_back(st.id);
  }
  return room == ReplyRoom::Read;
}

bool H2ReplyFlow::drop(H2Stream& st) {
  const size_t unsent = st.out.size() - st.out_pos;
  conn_.replies_.drop(unsent);
  std::string().swap(st.out);
  st.out_pos = 0;
  return unsent > 0;
}

void H2ReplyFlow::forget(H2Stream& st) {
  if (!st.budget_wait) return;
  st.budget_wait = false;
  std::erase(waiting_, st.id);
}

void H2ReplyFlow::read_on_all(int32_t gone) {
  for (auto& [id, st] : conn_.streams_) {
    if (id != gone && st->stream && !st->closed() && !st->budget_wait && read_on(*st)) {
      st->stream->resume();
    }
  }
}

void H2ReplyFlow::budget_room() {
  std::vector<int32_t> waiting;
  waiting.swap(waiting_);
  for (int32_t id : waiting) {
    auto st = conn_.find(id);
    if (!st) continue;
    st->budget_wait = false;
    if (st->stream && !st->closed() && read_on(*st)) st->stream->resume();
  }
}

void H2ReplyFlow::shed_stalled() {
  if (!conn_.replies_.shedding()) return;
  const auto now = ServerClock::now();
  std::vector<int32_t> stalled;
  auto next = ServerClock::time_point::max();
  for (const auto& [id, st] : conn_.streams_) {
    if (!st->judged || !st->reply_pending()) continue;
    const auto due = ReplyAccount::stall_due(st->taken);
    if (due <= now) {
      stalled.push_back(id);
    } else {
      next = std::min(next, due);
    }
  }
  size_t freed = 0;
  for (int32_t id : stalled) {
    auto st = conn_.find(id);
    if (!st) continue;
    freed += st->out.size() - st->out_pos;
    nghttp2_submit_rst_stream(conn_.session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    conn_.mark_gone(*st);
  }
  conn_.replies_.shed(stalled.size(), freed, next);
  conn_.flush();
}

ssize_t H2ReplyFlow::send(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  const size_t avail = st.out.size() - st.out_pos;
  const size_t n = std::min(avail, length);
  if (n > 0) std::memcpy(buf, st.out.data() + st.out_pos, n);
  st.out_pos += n;
  conn_.replies_.give(n);
  if (n > 0) st.taken.add(n, ServerClock::now());
  // What has been sent is let go, so that a reply sent as fast as it comes holds little.
  if (st.out_pos == st.out.size()) {
    if (st.out.capacity() > 64 * 1024) {
      std::string().swap(st.out);
    } else {
      st.out.clear();
    }
    st.out_pos = 0;
  } else if (st.out_pos >= 64 * 1024 && st.out_pos * 2 >= st.out.size()) {
    st.out.erase(0, st.out_pos);
    st.out_pos = 0;
  }
  if (st.out.size() - st.out_pos == 0) {
    if (st.reply == H2Stream::ReplyBody::Ended && st.cut) {
      // Once the held bytes are out, nghttp2 resets the stream with INTERNAL_ERROR.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else if (st.reply == H2Stream::ReplyBody::Ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.reply = H2Stream::ReplyBody::Sent;
    } else if (n == 0) {
      st.reply = H2Stream::ReplyBody::Deferred;
      st.unread_since.reset();
      st.judged = false;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  // The client took some: what is left has the whole send limit again.
  if (st.reply_pending()) {
    st.unread_since = ServerClock::now();
  } else {
    st.unread_since.reset();
    st.judged = false;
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
