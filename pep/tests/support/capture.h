// A capture of the log events the code under test emits.
#pragma once

#include "base/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pep::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
};

class CaptureSubscriber : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  int max_level() const override { return 0; }
  void event(const log::Event& ev) override;
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits for an event that satisfies `pred`, among those after the first `from`.
  template <class P>
  std::optional<CapturedEvent> wait_for(P pred, std::chrono::milliseconds limit, size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<CapturedEvent> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CapturedEvent> events_;
};

// The process-wide capture (installed once).
CaptureSubscriber& capture();

}  // namespace qv::pep::testing
