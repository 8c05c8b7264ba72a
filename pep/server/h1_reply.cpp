#include "pep/server/h1_reply.h"

#include "pep/limits/reply_budget.h"
#include "pep/limits/server_clock.h"
#include "pep/server/canned_replies.h"

#include <charconv>
#include <utility>

namespace qv::pep {

void H1ReplySide::write(Reply reply) {
  const bool close_after = owner_.closing_after_reply();
  // An idle connection gave its reply buffer back: one allocation for the head and a whole
  // body rather than one per doubling.
  if (out_.empty()) out_.reserve(512 + reply.body.size());
  append_head_start(reply, close_after);
  owner_.reply_whole();
  if (!may_have_body(reply.status)) {
    // No body, no framing: anything more would be read as the start of the next reply.
    if (reply.stream) reply.stream->cancel();
    out_.append("\r\n");
  } else if (reply.stream) {
    if (framing_ == H1Framing::Chunked) {
      out_.append("transfer-encoding: chunked\r\n");
    } else {
      owner_.close_after_reply();
    }
    out_.append("\r\n");
    if (framing_ == H1Framing::HeadOnly) {
      reply.stream->cancel();
    } else {
      owner_.reply_relayed();
      stream_ = std::move(reply.stream);
      stream_->start(this);
    }
  } else {
    char length[24];
    auto [end, ec] = std::to_chars(length, length + sizeof length, reply.body.size());
    out_.append("content-length: ").append(length, end).append("\r\n\r\n");
    if (framing_ != H1Framing::HeadOnly) {
      out_.append(reply.body);
      count_reply(reply.body.size());
    }
  }
  if (close_after) owner_.close_after_reply();
  owner_.schedule_flush();
}

void H1ReplySide::write_continue() {
  out_.append("HTTP/1.1 100 Continue\r\n\r\n");
  owner_.schedule_flush();
}

void H1ReplySide::append_head_start(const Reply& reply, bool close_after) {
  char status[8];
  auto [end, ec] = std::to_chars(status, status + sizeof status, reply.status);
  out_.append("HTTP/1.1 ").append(status, end).append(" ").append(reason_phrase(reply.status));
  out_.append("\r\n");
  for (const auto& [name, value] : reply.headers.entries()) {
    out_.append(name).append(": ").append(value).append("\r\n");
  }
  if (close_after) out_.append("connection: close\r\n");
}

bool H1ReplySide::on_data(std::string_view chunk) {
  if (owner_.closed() || chunk.empty()) return !owner_.closed();
  if (framing_ == H1Framing::Chunked) {
    // size in hex, CRLF, the data, CRLF
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
    out_.append(size, end).append("\r\n").append(chunk).append("\r\n");
  } else {
    out_.append(chunk);
  }
  count_reply(chunk.size());
  owner_.schedule_flush();
  return read_on();
}

void H1ReplySide::on_end(bool ok) {
  stream_.reset();
  if (owner_.closed()) return;
  if (!ok) {
    // The head has gone out; the only way to tell the client is to cut the connection.
    owner_.close_after_reply();
  } else if (framing_ == H1Framing::Chunked) {
    out_.append("0\r\n\r\n");
  } else {
    owner_.close_after_reply();  // close-delimited body (HTTP/1.0 client)
  }
  owner_.reply_whole();
  owner_.schedule_flush();
}

void H1ReplySide::written(size_t n) {
  taken_.add(n, ServerClock::now());
}

void H1ReplySide::write_done() {
  replies_.give(flight_held_);
  flight_held_ = 0;
  // Its own client made room: it reads on whether or not it was waiting for the budget (the
  // budget wakes its waiters only an eighth below the bound).
  if (stream_ && read_on()) stream_->resume();
}

// Reply bytes held for the client (whole bodies and streamed chunks, not their framing),
// counted in the reply budget until they are written. A reply that had nothing held is
// judged afresh from now by what its client takes.
void H1ReplySide::count_reply(size_t n) {
  if (n == 0) return;
  if (replies_.bytes() == 0) taken_.restart(ServerClock::now());
  replies_.take(n);
  out_held_ += n;
}

// Whether the reply reads more of its upstream now: its read-ahead (the bytes held for the
// client, written or not) and the budget stop it. Stopped by the budget, it waits for room.
bool H1ReplySide::read_on() {
  return replies_.read_on(replies_.bytes()) == ReplyRoom::Read;
}

void H1ReplySide::budget_room() {
  if (stream_ && read_on()) stream_->resume();
}

// Under the reply budget's pressure, a connection whose client took less than kStallBytes
// of its reply in the last kStallWindow is closed: the only way to end an HTTP/1.1 reply.
void H1ReplySide::shed_stalled() {
  if (!replies_.shedding()) return;
  auto next = ServerClock::time_point::max();
  if (replies_.bytes() > 0) {
    next = ReplyAccount::stall_due(taken_);
    if (next <= ServerClock::now()) {
      replies_.shed(1, replies_.bytes(), ServerClock::time_point::max());
      owner_.close();
      return;
    }
  }
  replies_.shed(0, 0, next);
}

void H1ReplySide::stop() {
  replies_.drop(replies_.bytes());
  out_held_ = flight_held_ = 0;
  replies_.stop();
  if (stream_) {
    auto s = std::move(stream_);
    s->cancel();
  }
}

}  // namespace qv::pep
