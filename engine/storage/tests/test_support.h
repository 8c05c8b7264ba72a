/*
 * Gives the store tests three aids. value_of and error_of unwrap a RepoResult, and when the result
 * is on the wrong side they record a non-fatal gtest failure instead of crashing. ManualClock
 * hands out Clock callables that read one mutex-guarded time, which the test moves with set.
 * LogRecorder installs a process-wide log subscriber on its first instance() call and copies each
 * event into a list. To check the logs of one action, a test takes size() as a mark before acting
 * and then filters with since(mark, message).
 */
#pragma once
// Helpers shared by the store tests: unwrapping results, a settable clock and a log recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "engine/storage/memory.h"

namespace qv::engine::storage::testing {

// On an error this returns a default-constructed T so the test can go on to its later assertions.
// T must therefore be default-constructible.
template <class T>
T value_of(RepoResult<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return T{};
  }
  return *std::move(r);
}

// The reverse of value_of: a success is recorded as a failure and yields an InternalServer error
// whose message is "no error", so the caller's error checks still have a value to inspect.
template <class T>
ApdpError error_of(RepoResult<T> r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return ApdpError::InternalServer("no error");
  }
  return std::move(r).error();
}

// A clock the test moves by hand; safe to read from several threads.
class ManualClock {
 public:
  // The State sits behind a shared_ptr. A Clock handed out by clock() therefore keeps working
  // after this ManualClock is destroyed, and copies of the ManualClock move the same time.
  explicit ManualClock(UtcTime start) : state_(std::make_shared<State>(start)) {}
  Clock clock() const {
    // The lambda captures the shared_ptr by value, which keeps State alive as long as any
    // handed-out Clock exists.
    auto s = state_;
    return [s] {
      std::lock_guard lock(s->mutex);
      return s->now;
    };
  }
  void set(UtcTime t) {
    std::lock_guard lock(state_->mutex);
    state_->now = t;
  }
  UtcTime now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }

 private:
  struct State {
    explicit State(UtcTime t) : now(t) {}
    std::mutex mutex;
    UtcTime now;
  };
  std::shared_ptr<State> state_;
};

// Shorthand for test times, e.g. at(10, 500) is 10 seconds plus 500 nanoseconds.
inline UtcTime at(int64_t seconds, uint32_t nanos = 0) {
  return UtcTime{seconds, nanos};
}

// One recorded log event, every field rendered as text.
struct LoggedEvent {
  log::Level level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  // Returns the first field with that name. A missing field gives "<absent>", so a test can tell
  // it apart from a field whose value is empty.
  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
};

// Records every event of the process. Installed once, on first use, for the whole test binary.
class LogRecorder {
 public:
  static LogRecorder& instance() {
    // The function-local static runs this initializer only once, even under concurrent first
    // calls. The recorder is never deleted, so the Sink's raw pointer stays valid for the whole
    // process.
    static LogRecorder* recorder = [] {
      auto* r = new LogRecorder();
      log::set_global_default(std::make_unique<Sink>(r));
      return r;
    }();
    return *recorder;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // The events recorded since `mark` (an earlier size()) whose message is `message`.
  std::vector<LoggedEvent> since(std::size_t mark, const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedEvent> out;
    // Starting at mark skips events recorded before the test's own action. A mark at or beyond the
    // current size yields an empty list.
    for (std::size_t i = mark; i < events_.size(); ++i) {
      if (events_[i].field("message") == message) out.push_back(events_[i]);
    }
    return out;
  }

 private:
  class Sink final : public log::Subscriber {
   public:
    explicit Sink(LogRecorder* r) : recorder_(r) {}
    // Accepting every level and target lets every event reach event() unfiltered.
    bool enabled(log::Level, std::string_view) const override { return true; }
    int max_level() const override { return 0; }
    void event(const log::Event& ev) override {
      // Fields are rendered to text before the lock is taken, so the lock covers only the push.
      LoggedEvent e{ev.level, std::string(ev.target), {}};
      for (const log::Field& f : ev.fields) e.fields.emplace_back(f.name, render(f.value));
      std::lock_guard lock(recorder_->mutex_);
      recorder_->events_.push_back(std::move(e));
    }

   private:
    // Text values are returned as they are, and integers get a kind prefix: an unsigned 7 renders
    // as "u64:7" and a signed 7 as "i64:7", so a test can tell the two apart. Any other value kind
    // becomes "<other>".
    static std::string render(const log::FieldValue& v) {
      if (auto* d = std::get_if<log::DebugText>(&v)) return std::string(d->text);
      if (auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
      if (auto* u = std::get_if<uint64_t>(&v)) return "u64:" + std::to_string(*u);
      if (auto* i = std::get_if<int64_t>(&v)) return "i64:" + std::to_string(*i);
      return "<other>";
    }
    LogRecorder* recorder_;
  };

  LogRecorder() = default;

  // Mutable so that the const readers size() and since() can lock it. It guards events_ against
  // the sink's writes from other threads.
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

}  // namespace qv::engine::storage::testing
