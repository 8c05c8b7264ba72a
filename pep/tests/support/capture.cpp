/*
 * Turns every log event into a CapturedEvent whose fields are all strings, appends it under the
 * mutex and wakes any wait_for caller to check again. capture() installs one such subscriber as
 * the global log default on its first call and returns that same subscriber on every later call.
 */
#include "pep/tests/support/capture.h"

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <variant>

namespace qv::pep::testing {

void CaptureSubscriber::event(const log::Event& ev) {
  CapturedEvent c{ev.level, std::string(ev.target), {}};
  for (const auto& f : ev.fields) {
    std::string v = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          // String-like fields are copied, bools become true or false, and byte fields become a
          // fixed placeholder. 128-bit integers are narrowed to long long, and every other type
          // goes through std::to_string.
          if constexpr (std::is_same_v<T, std::string_view>)
            return std::string(x);
          else if constexpr (std::is_same_v<T, log::ErrorText> || std::is_same_v<T, log::DebugText>)
            return std::string(x.text);
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else if constexpr (std::is_same_v<T, log::Bytes>)
            return "<bytes>";
          else if constexpr (std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>)
            return std::to_string(static_cast<long long>(x));
          else
            return std::to_string(x);
        },
        f.value);
    c.fields.emplace_back(std::string(f.name), std::move(v));
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(c));
  cv_.notify_all();
}

CaptureSubscriber& capture() {
  static CaptureSubscriber* c = [] {
    auto s = std::make_unique<CaptureSubscriber>();
    auto* raw = s.get();
    if (!log::set_global_default(std::move(s))) std::abort();
    return raw;
  }();
  return *c;
}

}  // namespace qv::pep::testing
