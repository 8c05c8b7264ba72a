#include "observability/ecs.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "base/json_write.h"
#include "base/text.h"

namespace qv::observability {
namespace {

// "[", each byte as two lower-case hexadecimal digits separated by one space, "]".
void append_bytes(std::string& out, log::Bytes v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kHex[v.data[i] >> 4]);
    out.push_back(kHex[v.data[i] & 0xf]);
  }
  out.push_back(']');
}

// The string's own content, or the compact JSON text of any other value.
std::string value_text(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  return json::to_string(v);
}

}  // namespace

void EcsFieldVisitor::record_f64(std::string_view name, double v) {
  // Non-finite values have no JSON number form.
  route_ecs_field(*this, name, std::isfinite(v) ? boost::json::value(v) : boost::json::value());
}
void EcsFieldVisitor::record_i64(std::string_view name, int64_t v) {
  route_ecs_field(*this, name, boost::json::value(v));
}
void EcsFieldVisitor::record_u64(std::string_view name, uint64_t v) {
  route_ecs_field(*this, name, boost::json::value(v));
}
void EcsFieldVisitor::record_i128(std::string_view name, __int128 v) {
  route_ecs_field(*this, name, boost::json::value(text::decimal_text(v)));
}
void EcsFieldVisitor::record_u128(std::string_view name, unsigned __int128 v) {
  route_ecs_field(*this, name, boost::json::value(text::decimal_text(v)));
}
void EcsFieldVisitor::record_bool(std::string_view name, bool v) {
  route_ecs_field(*this, name, boost::json::value(v));
}
void EcsFieldVisitor::record_str(std::string_view name, std::string_view v) {
  route_ecs_field(*this, name, boost::json::value(boost::json::string_view(v.data(), v.size())));
}
void EcsFieldVisitor::record_bytes(std::string_view name, log::Bytes v) {
  std::string text;
  append_bytes(text, v);
  route_ecs_field(*this, name, boost::json::value(text));
}
void EcsFieldVisitor::record_error(std::string_view name, log::ErrorText v) {
  record_str(name, v.text);
}
void EcsFieldVisitor::record_debug(std::string_view name, log::DebugText v) {
  if (v.pieces.empty()) {
    record_str(name, v.text);
  } else {
    record_str(name, log::whole_text(v));
  }
}

void EcsFieldVisitor::record(const log::Field& field) {
  struct Dispatch {
    EcsFieldVisitor& v;
    std::string_view name;
    void operator()(double x) const { v.record_f64(name, x); }
    void operator()(int64_t x) const { v.record_i64(name, x); }
    void operator()(uint64_t x) const { v.record_u64(name, x); }
    void operator()(__int128 x) const { v.record_i128(name, x); }
    void operator()(unsigned __int128 x) const { v.record_u128(name, x); }
    void operator()(bool x) const { v.record_bool(name, x); }
    void operator()(std::string_view x) const { v.record_str(name, x); }
    void operator()(log::Bytes x) const { v.record_bytes(name, x); }
    void operator()(log::ErrorText x) const { v.record_error(name, x); }
    void operator()(log::DebugText x) const { v.record_debug(name, x); }
  };
  std::visit(Dispatch{*this, field.name}, field.value);
}

void route_ecs_field(EcsFieldVisitor& visitor, std::string_view name, boost::json::value value) {
  if (name == "message") {
    visitor.message = value_text(value);
  } else if (name == "event_category") {
    visitor.event_category = value_text(value);
  } else if (name == "event_action") {
    visitor.event_action = value_text(value);
  } else if (name == "event_outcome") {
    visitor.event_outcome = value_text(value);
  } else {
    // insert_or_assign keeps an existing member where it is.
    visitor.labels.insert_or_assign(boost::json::string_view(name.data(), name.size()),
                                    std::move(value));
  }
}

bool format_ecs_event(const EcsJsonFormatter& formatter, const log::Event& ev, std::string& out) {
  return format_ecs_event(formatter, ev, UtcTime::now(), out);
}

namespace {

// The four places of the line that a field can take instead of a label.
enum Place : uint8_t { kMessage, kCategory, kAction, kOutcome, kLabel };

Place place_of(std::string_view name) {
  if (name == "message") return kMessage;
  if (name == "event_category") return kCategory;
  if (name == "event_action") return kAction;
  if (name == "event_outcome") return kOutcome;
  return kLabel;
}

// "[", each byte as two lower-case hexadecimal digits separated by one space, "]".
char* put_bytes(char* w, log::Bytes v) {
  static constexpr char kHex[] = "0123456789abcdef";
  *w++ = '[';
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i != 0) *w++ = ' ';
    *w++ = kHex[v.data[i] >> 4];
    *w++ = kHex[v.data[i] & 0xf];
  }
  *w++ = ']';
  return w;
}

// The decimal digits of `v` in double quotes.
char* put_quoted_decimal(char* w, bool negative, unsigned __int128 v) {
  char buf[40];  // 2^128 - 1 has 39 digits
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  *w++ = '"';
  if (negative) *w++ = '-';
  const auto n = static_cast<size_t>(buf + sizeof buf - p);
  std::memcpy(w, p, n);
  w += n;
  *w++ = '"';
  return w;
}

// Appends a field's value as the JSON value the visitor converts it to.
struct JsonValueWriter {
  json::Appender& a;
  void operator()(double x) const { a.double_value(x); }  // null when not finite
  void operator()(int64_t x) const { put_integer(x); }
  void operator()(uint64_t x) const { put_integer(x); }
  void operator()(__int128 x) const {
    // Negated as unsigned: -x overflows for the smallest value.
    a.commit(put_quoted_decimal(
        a.room(44), x < 0,
        x < 0 ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x)));
  }
  void operator()(unsigned __int128 x) const { a.commit(put_quoted_decimal(a.room(44), false, x)); }
  void operator()(bool x) const {
    if (x) {
      a.append("true");
    } else {
      a.append("false");
    }
  }
  void operator()(std::string_view x) const { a.string(x); }
  void operator()(log::Bytes x) const {
    char* w = a.room(3 * x.data.size() + 4);
    *w++ = '"';
    w = put_bytes(w, x);
    *w++ = '"';
    a.commit(w);
  }
  void operator()(log::ErrorText x) const { a.string(x.text); }
  void operator()(log::DebugText x) const {
    if (x.pieces.empty()) {
      a.string(x.text);
      return;
    }
    // Each piece goes straight into the line, escaped there: a JSON value's text is not made.
    a.push_back('"');
    for (const log::TextPiece& piece : x.pieces) {
      if (piece.json != nullptr) {
        a.escaped_json(*piece.json);
      } else if (piece.writer != nullptr) {
        piece.writer->append_escaped(a);
      } else {
        a.escaped(piece.text);
      }
    }
    a.push_back('"');
  }

  template <class I>
  void put_integer(I x) const {
    char* w = a.room(24);
    a.commit(std::to_chars(w, w + 24, x).ptr);
  }
};

void append_json_value(json::Appender& a, const log::FieldValue& value) {
  std::visit(JsonValueWriter{a}, value);
}

// Appends a field's value text as a JSON string: the string's own content, or the compact JSON
// text of any other value (numbers, true, false and null need no escaping).
void append_text_string(json::Appender& a, const log::FieldValue& value) {
  const bool bare = std::holds_alternative<double>(value) ||
                    std::holds_alternative<int64_t>(value) ||
                    std::holds_alternative<uint64_t>(value) || std::holds_alternative<bool>(value);
  if (bare) a.push_back('"');
  append_json_value(a, value);
  if (bare) a.push_back('"');
}

// A place's text: a field's value, a text the visitor collected, or nothing.
struct PlaceText {
  const log::FieldValue* field = nullptr;
  const std::optional<std::string>* collected = nullptr;

  bool present() const { return field != nullptr || (collected != nullptr && *collected); }
  void write(json::Appender& a) const {
    if (field != nullptr) {
      append_text_string(a, *field);
    } else {
      a.string(**collected);
    }
  }
};

// Writes the whole line; `write_labels` appends the labels member when there are labels.
// `service_members` are the service and host members, the same on every line.
template <class LabelsWriter>
void write_line(std::string_view service_members, const log::Event& ev, UtcTime now,
                const PlaceText (&places)[4], const LabelsWriter& write_labels, json::Appender& a) {
  // Constant keys and the level names need no escaping: they are appended as they are.
  constexpr std::string_view kHead = "{\"@timestamp\":\"";
  char* w = a.room(kHead.size() + kMillisZRoom);
  std::memcpy(w, kHead.data(), kHead.size());
  a.commit(put_millis_z(w + kHead.size(), now));
  a.append("\",\"log\":{\"level\":\"");
  a.append(log::fmt_level(ev.level));
  a.append("\",\"logger\":");
  a.string(ev.target);
  a.append("},\"message\":");
  if (places[kMessage].present()) {
    places[kMessage].write(a);
  } else {
    a.append("\"\"");
  }
  a.append(service_members);

  const PlaceText& category = places[kCategory];
  const PlaceText& action = places[kAction];
  const PlaceText& outcome = places[kOutcome];
  if (category.present() || action.present() || outcome.present()) {
    // The first member opens the object, every later one follows a comma.
    bool first = true;
    auto member = [&](std::string_view key) {
      a.append(first ? std::string_view(",\"event\":{\"") : std::string_view(",\""));
      first = false;
      a.append(key);
      a.append("\":");
    };
    if (category.present()) {
      member("category");
      a.push_back('[');
      category.write(a);
      a.push_back(']');
    }
    if (action.present()) {
      member("action");
      action.write(a);
    }
    if (outcome.present()) {
      member("outcome");
      outcome.write(a);
    }
    a.push_back('}');
  }

  write_labels(a);
  a.append(",\"ecs\":{\"version\":\"");
  a.append(kEcsVersion);
  a.append("\"}}\n");
}

// Beyond this many fields the repeat check below would cost more than the general path.
constexpr size_t kDirectFieldLimit = 32;

// The bytes of a field's text, for the room made ahead.
size_t text_size(const log::FieldValue& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) return s->size();
  if (const auto* d = std::get_if<log::DebugText>(&v)) {
    size_t n = d->text.size();
    for (const log::TextPiece& piece : d->pieces) n += piece.text.size();
    return n;
  }
  if (const auto* e = std::get_if<log::ErrorText>(&v)) return e->text.size();
  return 0;
}

// Writes the line into `a`; throws when it cannot.
void write_event(std::string_view service_members, const log::Event& ev, UtcTime now,
                 json::Appender& a) {
  // When no label name repeats, the fields are written straight into the line, with the
  // same bytes the visitor would give; a repeated name needs the visitor's object, which
  // keeps the first place and takes the last value.
  PlaceText places[4];
  Place kinds[kDirectFieldLimit];
  bool direct = ev.fields.size() <= kDirectFieldLimit;
  bool any_label = false;
  // The line's usual size, so that room is made once.
  size_t expected = 192 + service_members.size() + ev.target.size();
  for (size_t i = 0; direct && i < ev.fields.size(); ++i) {
    const log::Field& field = ev.fields[i];
    expected += field.name.size() + text_size(field.value) + 32;
    const Place place = kinds[i] = place_of(field.name);
    if (place != kLabel) {
      places[place].field = &field.value;  // a later field of the name replaces an earlier one
      continue;
    }
    any_label = true;
    for (size_t j = 0; j < i; ++j) {
      if (ev.fields[j].name == field.name) direct = false;
    }
  }

  if (direct) {
    a.room(expected);
    write_line(
        service_members, ev, now, places,
        [&](json::Appender& o) {
          if (!any_label) return;
          o.append(",\"labels\":{");
          bool first = true;
          for (size_t i = 0; i < ev.fields.size(); ++i) {
            if (kinds[i] != kLabel) continue;
            const log::Field& field = ev.fields[i];
            if (!first) o.push_back(',');
            first = false;
            o.string(field.name);
            o.push_back(':');
            append_json_value(o, field.value);
          }
          o.push_back('}');
        },
        a);
    return;
  }

  EcsFieldVisitor visitor;
  visitor.labels.reserve(ev.fields.size());
  for (const log::Field& field : ev.fields) visitor.record(field);
  const PlaceText collected[4] = {{nullptr, &visitor.message},
                                  {nullptr, &visitor.event_category},
                                  {nullptr, &visitor.event_action},
                                  {nullptr, &visitor.event_outcome}};
  write_line(
      service_members, ev, now, collected,
      [&](json::Appender& o) {
        if (visitor.labels.empty()) return;
        o.append(",\"labels\":");
        o.value(boost::json::value(std::move(visitor.labels)));
      },
      a);
}

// Each thread writes its lines into storage of its own that keeps its size between lines (no
// fill to pay for room), up to this much; a larger line's storage is given back afterwards.
constexpr size_t kKeptLineStorage = 64 * 1024;

thread_local std::string t_line;

}  // namespace

std::string ecs_service_members(const EcsJsonFormatter& f) {
  std::string out;
  json::Appender a(out);
  a.append(",\"service\":{\"name\":");
  a.string(f.service_name);
  a.append(",\"version\":");
  a.string(f.service_version);
  if (f.environment) {
    a.append(",\"environment\":");
    a.string(*f.environment);
  }
  a.push_back('}');
  if (f.host_name || f.host_ip) {
    if (f.host_name) {
      a.append(",\"host\":{\"name\":");
      a.string(*f.host_name);
    }
    if (f.host_ip) {
      a.append(f.host_name ? std::string_view(",\"ip\":") : std::string_view(",\"host\":{\"ip\":"));
      a.string(*f.host_ip);
    }
    a.push_back('}');
  }
  a.finish();
  return out;
}

bool format_ecs_event(const EcsJsonFormatter& f, const log::Event& ev, UtcTime now,
                      std::string& out) {
  return format_ecs_line(ecs_service_members(f), ev, now, out);
}

bool format_ecs_line(std::string_view service_members, const log::Event& ev, UtcTime now,
                     std::string& out) {
  const size_t mark = out.size();
  try {
    // Writing a line calls nothing that could log, so the storage is never in use twice.
    struct Trim {
      ~Trim() {
        if (t_line.size() > kKeptLineStorage) std::string().swap(t_line);
      }
    } trim;
    json::Appender a(t_line, json::Appender::Room::Keep);
    write_event(service_members, ev, now, a);
    out.append(a.written());
    return true;
  } catch (...) {
    out.resize(mark);  // the event is dropped
    return false;
  }
}

}  // namespace qv::observability
