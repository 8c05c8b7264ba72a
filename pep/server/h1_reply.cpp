#include "pep/server/h1_reply.h"

#include "pep/limits/reply_budget.h"
#include "pep/limits/server_clock.h"
#include "pep/server/canned_replies.h"
#include "pep/server/h1_connection.h"

#include <charconv>
#include <utility>

namespace qv::pep {

void H1ReplySide::write(Reply reply) {
  using AfterReply = H1Connection::AfterReply;
  using Framing = H1Connection::Framing;
  const bool close_after = conn_.after_reply_ == AfterReply::Close || conn_.draining();
  // An idle connection gave its reply buffer back: one allocation for the head and a whole
  // body rather than one per doubling.
  if (out_.empty()) out_.reserve(512 + reply.body.size());
  append_head_start(reply, close_after);
  conn_.phase_ = H1Connection::Phase::Finishing;
  if (!may_have_body(reply.status)) {
    // No body, no framing: anything more would be read as the start of the next reply.
    if (reply.stream) reply.stream->cancel();
    out_.append("\r\n");
  } else if (reply.stream) {
    if (conn_.framing_ == Framing::Chunked) {
      out_.append("transfer-encoding: chunked\r\n");
    } else {
      conn_.after_reply_ = AfterReply::Close;
    }
    out_.append("\r\n");
    if (conn_.framing_ == Framing::HeadOnly) {
      reply.stream->cancel();
    } else {
      conn_.phase_ = H1Connection::Phase::Relaying;
      stream_ = std::move(reply.stream);
      stream_->start(this);
    }
  } else {
    char length[24];
    auto [end, ec] = std::to_chars(length, length + sizeof length, reply.body.size());
    out_.append("content-length: ").append(length, end).append("\r\n\r\n");
    if (conn_.framing_ != Framing::HeadOnly) {
      out_.append(reply.body);
      count_reply(reply.body.size());
    }
  }
  if (close_after) conn_.after_reply_ = AfterReply::Close;
  conn_.schedule_flush();
}

void H1ReplySide::write_continue() {
  out_.append("HTTP/1.1 100 Continue\r\n\r\n");
  conn_.schedule_flush();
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
  if (conn_.closed() || chunk.empty()) return !conn_.closed();
  if (conn_.framing_ == H1Connection::Framing::Chunked) {
    // size in hex, CRLF, the data, CRLF
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
    out_.append(size, end).append("\r\n").append(chunk).append("\r\n");
  } else {
    out_.append(chunk);
  }
  count_reply(chunk.size());
  conn_.schedule_flush();
  return read_on();
}

void H1ReplySide::on_end(bool ok) {
  using AfterReply = H1Connection::AfterReply;
  stream_.reset();
  if (conn_.closed()) return;
  if (!ok) {
    // The head has gone out; the only way to tell the client is to cut the connection.
    conn_.after_reply_ = AfterReply::Close;
  } else if (conn_.framing_ == H1Connection::Framing::Chunked) {
    out_.append("0\r\n\r\n");
  } else {
    conn_.after_reply_ = AfterReply::Close;  // close-delimited body (HTTP/1.0 client)
  }
  conn_.phase_ = H1Connection::Phase::Finishing;
  conn_.schedule_flush();
}

void H1ReplySide::written(size_t n) {
  taken_.add(n, ServerClock::now());
}

void H1ReplySide::write_done() {
  conn_.replies().give(flight_held_);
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
  if (conn_.replies().bytes() == 0) taken_.restart(ServerClock::now());
  conn_.replies().take(n);
  out_held_ += n;
}

// Whether the reply reads more of its upstream now: its read-ahead (the bytes held for the
// client, written or not) and the budget stop it. Stopped by the budget, it waits for room.
bool H1ReplySide::read_on() {
  return conn_.replies().read_on(conn_.replies().bytes()) == ReplyRoom::Read;
}

void H1ReplySide::budget_room() {
  if (stream_ && read_on()) stream_->resume();
}

// Under the reply budget's pressure, a connection whose client took less than kStallBytes
// of its reply in the last kStallWindow is closed: the only way to end an HTTP/1.1 reply.
void H1ReplySide::shed_stalled() {
  ReplyAccount& replies = conn_.replies();
  if (!replies.shedding()) return;
  auto next = ServerClock::time_point::max();
  if (replies.bytes() > 0) {
    next = ReplyAccount::stall_due(taken_);
    if (next <= ServerClock::now()) {
      replies.shed(1, replies.bytes(), ServerClock::time_point::max());
      conn_.close();
      return;
    }
  }
  replies.shed(0, 0, next);
}

void H1ReplySide::stop() {
  conn_.replies().drop(conn_.replies().bytes());
  out_held_ = flight_held_ = 0;
  conn_.replies().stop();
  if (stream_) {
    auto s = std::move(stream_);
    s->cancel();
  }
}

}  // namespace qv::pep
