// The process-wide dispatcher behind base/log.h.
//
// There is no separate log facade in this program: events logged before a dispatcher is
// installed (or when none ever is) are dropped.
#include "base/log.h"

#include "base/json_write.h"
#include "base/text.h"

#include <fmt/format.h>

#include <utility>

namespace qv::log {

namespace {

// Installed once and never freed: call sites on any thread may still be inside it when the
// process exits.
std::atomic<Subscriber*> g_subscriber{nullptr};

// A field's value as plain text, for span fields.
std::string value_text(const FieldValue& v) {
  // Each kind of FieldValue gets its own operator, and std::visit needs every kind covered, so a
  // new kind added to FieldValue needs an operator here.
  struct Visitor {
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    // std::to_string has no 128-bit overloads, so these go through text::decimal_text.
    std::string operator()(__int128 i) const { return text::decimal_text(i); }
    std::string operator()(unsigned __int128 u) const { return text::decimal_text(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    // Bytes become two-digit lower-case hex joined by spaces: {0x0a, 0xff} gives "[0a ff]", and
    // empty data gives "[]".
    std::string operator()(Bytes b) const {
      std::string s = "[";
      for (size_t i = 0; i < b.data.size(); ++i) {
        if (i != 0) s += ' ';
        s += fmt::format("{:02x}", b.data[i]);
      }
      return s + "]";
    }
    std::string operator()(ErrorText e) const { return std::string(e.text); }
    std::string operator()(DebugText d) const { return whole_text(d); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

namespace detail {

std::atomic<int> g_max_level{kLevelOff};
std::atomic<bool> g_pieced_text{false};

// The caller has already passed the cheap level check; here the subscriber's enabled() applies the
// target filter, and with no subscriber installed the event is dropped.
void dispatch(Level level, std::string_view target, std::span<const Field> fields) {
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->enabled(level, target)) return;
  sub->event(Event{level, target, fields});
}

}  // namespace detail

std::string whole_text(const DebugText& d) {
  if (d.pieces.empty()) return std::string(d.text);
  std::string out;
  for (const TextPiece& piece : d.pieces) {
    // A piece is tested for json first, then writer, then plain text, so a piece with both
    // pointers set is written as its JSON value.
    if (piece.json != nullptr) {
      json::write(out, *piece.json);
    } else if (piece.writer != nullptr) {
      piece.writer->append_text(out);
    } else {
      out.append(piece.text);
    }
  }
  return out;
}

std::string_view fmt_level(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the five enumerators, such as a Level cast from 7.
  return "INFO";
}

bool set_global_default(std::unique_ptr<Subscriber> s) {
  if (!s) return false;
  Subscriber* expected = nullptr;
  // The maximum level is read while `s` is still owned here, before the exchange publishes it.
  const int max = s->max_level();
  if (!g_subscriber.compare_exchange_strong(expected, s.get(), std::memory_order_acq_rel)) {
    return false;  // `s` is released here
  }
  // The pieced-text flag is stored before g_max_level is raised from kLevelOff, the store that
  // lets call sites past level_enabled().
  detail::g_pieced_text.store(s->takes_pieced_text(), std::memory_order_release);
  // Ownership passes to g_subscriber, which is never freed.
  s.release();
  detail::g_max_level.store(max, std::memory_order_release);
  return true;
}

bool has_dispatcher() {
  return g_subscriber.load(std::memory_order_acquire) != nullptr;
}

bool enabled(Level level, std::string_view target) {
  // The global level test comes first, so a level that cannot pass costs no subscriber load or
  // virtual call.
  if (!level_enabled(level)) return false;
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  return sub != nullptr && sub->enabled(level, target);
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : Span(level, target, name, std::span<const Field>(fields.begin(), fields.size())) {}

// Level and target are not kept; each field is stored as its name and its plain text.
Span::Span(Level, std::string_view, std::string_view name, std::span<const Field> fields)
    : name_(name) {
  fields_.reserve(fields.size());
  for (const Field& f : fields) fields_.emplace_back(std::string(f.name), value_text(f.value));
}

Span::~Span() = default;

void Span::record(std::string_view name, std::string value) {
  // The first field with an equal name is replaced; otherwise the field is appended, so fields
  // keep their insertion order.
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

}  // namespace qv::log
