#pragma once
// A capturing log dispatcher for tests: installed once per test binary, it keeps every event
// with its fields rendered as text.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"

namespace qv::engine::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  // The kind each field was logged with, in the order of `fields`: "text", "debug", "error",
  // "bool", "u64", "i64", "f64" or "other".
  std::vector<std::string> kinds;

  // The rendered value of a field, or "<absent>".
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  std::string message() const { return field("message"); }
  // The kind of a field, or "<absent>".
  std::string kind(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first == name) return kinds[i];
    }
    return "<absent>";
  }
};

class CaptureSubscriber : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  int max_level() const override { return 0; }
  void event(const log::Event& ev) override {
    CapturedEvent e{ev.level, std::string(ev.target), {}, {}};
    for (const auto& f : ev.fields) {
      e.fields.emplace_back(std::string(f.name), render(f.value));
      e.kinds.emplace_back(kind_of(f.value));
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<CapturedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  static std::string kind_of(const log::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string_view>) return "text";
          if constexpr (std::is_same_v<T, log::DebugText>) return "debug";
          if constexpr (std::is_same_v<T, log::ErrorText>) return "error";
          if constexpr (std::is_same_v<T, bool>) return "bool";
          if constexpr (std::is_same_v<T, uint64_t>) return "u64";
          if constexpr (std::is_same_v<T, int64_t>) return "i64";
          if constexpr (std::is_same_v<T, double>) return "f64";
          return "other";
        },
        v);
  }
  static std::string render(const log::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(x);
          } else if constexpr (std::is_same_v<T, log::DebugText> ||
                               std::is_same_v<T, log::ErrorText>) {
            return std::string(x.text);
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                               std::is_same_v<T, uint64_t>) {
            return std::to_string(x);
          } else {
            return "<other>";
          }
        },
        v);
  }
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The process's capturing dispatcher; drains earlier events on every call.
inline CaptureSubscriber& log_capture() {
  static CaptureSubscriber* instance = [] {
    auto owned = std::make_unique<CaptureSubscriber>();
    CaptureSubscriber* raw = owned.get();
    if (!log::set_global_default(std::move(owned))) std::abort();
    return raw;
  }();
  instance->take();
  return *instance;
}

}  // namespace qv::engine::testing
