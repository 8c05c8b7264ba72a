#pragma once
// The process's structured logging facility: levelled events with a target and typed named
// fields, spans, one process-wide dispatcher installed once, and a global maximum level that
// call sites consult before building an event.
//
// There is no separate unstructured log facade in this program: events logged while no
// dispatcher is installed are dropped.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::json {
class value;
}
namespace qv::json {
class Appender;
}

namespace qv::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view fmt_level(Level level);

// Field values keep their kind so that formatters can render each as its kind demands.
struct Bytes {
  std::span<const uint8_t> data;
};
struct ErrorText {  // an error, shown by its display text
  std::string_view text;
};
// A piece of text that writes itself, for a text that is costly to make: a formatter that
// escapes the text has it written straight in its escaped form instead.
class PieceWriter {
 public:
  // Appends the text as it is.
  virtual void append_text(std::string& out) const = 0;
  // Appends the text escaped as the content of a JSON string, without quotes around it.
  virtual void append_escaped(json::Appender& out) const = 0;

 protected:
  ~PieceWriter() = default;
};

// One piece of a text made of pieces: a text as it is, the compact JSON text of a value, or
// the text a writer gives.
struct TextPiece {
  std::string_view text;
  const boost::json::value* json = nullptr;  // when set, the piece is this value's JSON text
  const PieceWriter* writer = nullptr;       // when set, the piece is this writer's text
};
struct DebugText {  // any other value, shown by its debug text
  std::string_view text;
  // When not empty, the text is these pieces one after another and `text` is unused: a
  // formatter can write a large value straight into its line instead of a copy of its text
  // being made first. Only given to a dispatcher that takes pieced texts (see PiecedText).
  std::span<const TextPiece> pieces = {};
};

// The whole text of a debug text, its pieces put together.
std::string whole_text(const DebugText& d);
using FieldValue = std::variant<double, int64_t, uint64_t, __int128, unsigned __int128, bool,
                                std::string_view, Bytes, ErrorText, DebugText>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, Bytes v) : name(n), value(v) {}
  Field(std::string_view n, ErrorText v) : name(n), value(v) {}
  Field(std::string_view n, DebugText v) : name(n), value(v) {}
  Field(std::string_view n, __int128 v) : name(n), value(v) {}
  Field(std::string_view n, unsigned __int128 v) : name(n), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
      Field(std::string_view n, I v)
      : name(n), value(static_cast<int64_t>(v)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      Field(std::string_view n, I v)
      : name(n), value(static_cast<uint64_t>(v)) {}
};

// One event. The message, when there is one, is the field named "message" (recorded as a
// debug text), in the position the call site gave it.
struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
};

// A process-wide dispatcher.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether an event of this level and target would be recorded.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Records one event that `enabled` admitted.
  virtual void event(const Event& ev) = 0;
  // The most verbose level any directive admits, as its number (Trace = 0 ... Error = 4),
  // or kLevelOff when nothing can pass.
  virtual int max_level() const = 0;
  // Whether `event` takes debug texts given as pieces; those that do not get whole texts.
  virtual bool takes_pieced_text() const { return false; }
};

// Installs the process-wide dispatcher; false (and `s` is released) when one already exists.
bool set_global_default(std::unique_ptr<Subscriber> s);
// Whether a dispatcher has ever been installed.
bool has_dispatcher();

inline constexpr int kLevelOff = 5;

namespace detail {
// The most verbose level the installed dispatcher can record; kLevelOff when none.
extern std::atomic<int> g_max_level;
// Whether the installed dispatcher takes debug texts given as pieces.
extern std::atomic<bool> g_pieced_text;
void dispatch(Level level, std::string_view target, std::span<const Field> fields);
}  // namespace detail

// The cheap check a call site makes before it builds an event: one load and one compare.
inline bool level_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

// Whether the dispatcher would record an event of this level and target.
bool enabled(Level level, std::string_view target);

// Whether the installed dispatcher takes debug texts given as pieces (see PiecedText).
inline bool takes_pieced_text() {
  return detail::g_pieced_text.load(std::memory_order_relaxed);
}

// Records an event (after the caller's level check); the target filter is applied here.
inline void event(Level level, std::string_view target, std::initializer_list<Field> fields) {
  detail::dispatch(level, target, std::span<const Field>(fields.begin(), fields.size()));
}
inline void event(Level level, std::string_view target, std::span<const Field> fields) {
  detail::dispatch(level, target, fields);
}

// A debug text made of pieces, for an event's field: given as its pieces when the dispatcher
// takes them, else as their whole text, which is then made and kept here. The pieces must
// outlive it.
class PiecedText {
 public:
  explicit PiecedText(std::span<const TextPiece> pieces)
      : pieces_(pieces), taken_(detail::g_pieced_text.load(std::memory_order_relaxed)) {
    if (!taken_) whole_ = whole_text(DebugText{{}, pieces});
  }
  PiecedText(const PiecedText&) = delete;
  PiecedText& operator=(const PiecedText&) = delete;
  // Valid while this lives.
  DebugText debug_text() const { return taken_ ? DebugText{{}, pieces_} : DebugText{whole_}; }

 private:
  std::span<const TextPiece> pieces_;
  bool taken_;
  std::string whole_;
};

// Spans carry named fields while they are open; no formatter of this program writes span
// fields or span lifecycle lines, so a span is a scope marker with its recorded fields.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  Span(Level level, std::string_view target, std::string_view name, std::span<const Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Records (or replaces) a field's value while the span is open.
  void record(std::string_view name, std::string value);
  std::string_view name() const { return name_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace qv::log

// QV_LOG(level, target, field...): builds and dispatches an event only when the level can pass.
// Example: QV_LOG(qv::log::Level::Info, "qv_apdp::authz", {"message", qv::log::DebugText{"x"}},
//                {"event_category", "authorization"});
#define QV_LOG(level, target, ...)                    \
  do {                                                \
    if (::qv::log::level_enabled(level)) {            \
      ::qv::log::event(level, target, {__VA_ARGS__}); \
    }                                                 \
  } while (0)
