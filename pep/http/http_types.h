#pragma once
// Protocol-neutral request and reply types shared by the HTTP/1.1 and HTTP/2 connections, the
// handler and the relay.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pep {

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Request or reply headers in arrival order. Names are stored lower-cased (lookups ignore case);
// values are kept byte for byte.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // An entry whose name is lower case already.
  void add_lowered(Entry entry);
  std::vector<Entry>& mutable_entries() { return entries_; }
  // The first value of `name`, or null.
  const std::string* first(std::string_view name) const;
  // How many fields carry `name`.
  size_t count(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Every name once, in the order of its first appearance, each with all its values in order.
  template <class F>
  void for_each_grouped(F&& f) const;

 private:
  std::vector<Entry> entries_;
};

template <class F>
void HeaderMap::for_each_grouped(F&& f) const {
  const size_t n = entries_.size();
  // Requests rarely carry more than 64 fields: their marks then fit in one word.
  uint64_t small = 0;
  std::vector<bool> large(n > 64 ? n : 0, false);
  auto done = [&](size_t i) { return n > 64 ? bool(large[i]) : ((small >> i) & 1) != 0; };
  auto mark = [&](size_t i) {
    if (n > 64) {
      large[i] = true;
    } else {
      small |= uint64_t{1} << i;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (done(i)) continue;
    const std::string& name = entries_[i].first;
    for (size_t j = i; j < n; ++j) {
      if (!done(j) && entries_[j].first == name) {
        mark(j);
        f(entries_[j].first, entries_[j].second);
      }
    }
  }
}

// Receives a streamed reply body. Everything runs on the connection's thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // One chunk; false asks the stream to pause until `BodyStream::resume`.
  virtual bool on_data(std::string_view chunk) = 0;
  // The end of the body; `ok` false means it failed and the reply must be aborted.
  virtual void on_end(bool ok) = 0;
};

// A reply body produced over time (the upstream's answer).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Starts delivery into `sink`, which stays valid until on_end or `cancel`.
  virtual void start(BodySink* sink) = 0;
  // The sink has room again after refusing a chunk.
  virtual void resume() = 0;
  // The reply was dropped: stop and release the upstream exchange.
  virtual void cancel() = 0;
};

struct Reply {
  uint16_t status = 200;
  HeaderMap headers;
  std::string body;                    // the whole body when `stream` is null
  std::shared_ptr<BodyStream> stream;  // a body of unknown length, chunked on HTTP/1.1
};

// A number no other connection or exchange of the process has had: what names a connection
// where its calls take turns. An address would not do: a request's tree can outlive its
// exchange, and a new exchange at the same address would pass for the old one's connection.
inline uint64_t next_connection_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The upstream requests one client connection holds at once, counted against the share of the
// upstream cap that one connection may take.
struct UpstreamShare {
  std::atomic<size_t> held{0};
  const uint64_t serial = next_connection_serial();
};

class ReplyBudget;

// One request as the handler sees it, with the way back to its client.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the reply; called at most once.
  virtual void respond(Reply reply) = 0;
  // Whether the client has gone (connection closed or stream reset).
  virtual bool gone() const = 0;
  // Runs `f` once if the client goes before the reply is complete (replaces an earlier one).
  virtual void on_gone(std::function<void()> f) = 0;
  // Runs `f` on the connection's thread.
  virtual void post(std::function<void()> f) = 0;
  // Its connection's count of upstream requests; null where a connection has one request at a
  // time (HTTP/1.1). Thread-safe.
  virtual std::shared_ptr<UpstreamShare> upstream_share() const { return nullptr; }
  // The budget the reply's bytes count in until its client takes them; null: the process's.
  virtual std::shared_ptr<ReplyBudget> reply_budget() const { return nullptr; }
  // This exchange's own number (next_connection_serial).
  uint64_t serial() const { return serial_; }

 private:
  const uint64_t serial_ = next_connection_serial();
};

}  // namespace qv::pep
