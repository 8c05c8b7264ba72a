#include "observability/ecs.h"

#include <charconv>
#include <cmath>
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

void append_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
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
  record_str(name, v.text);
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

// Appends a field's value as the JSON value the visitor converts it to.
struct JsonValueWriter {
  std::string& out;
  void operator()(double x) const { json::write_double(out, x); }  // null when not finite
  void operator()(int64_t x) const { append_integer(x); }
  void operator()(uint64_t x) const { append_integer(x); }
  void operator()(__int128 x) const {
    out.push_back('"');
    text::append_decimal(out, x);
    out.push_back('"');
  }
  void operator()(unsigned __int128 x) const {
    out.push_back('"');
    text::append_decimal(out, x);
    out.push_back('"');
  }
  void operator()(bool x) const { out.append(x ? "true" : "false"); }
  void operator()(std::string_view x) const { json::write_string(out, x); }
  void operator()(log::Bytes x) const {
    out.push_back('"');
    append_bytes(out, x);
    out.push_back('"');
  }
  void operator()(log::ErrorText x) const { json::write_string(out, x.text); }
  void operator()(log::DebugText x) const { json::write_string(out, x.text); }

  template <class I>
  void append_integer(I x) const {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
  }
};

void append_json_value(std::string& out, const log::FieldValue& value) {
  std::visit(JsonValueWriter{out}, value);
}

// Appends a field's value text as a JSON string: the string's own content, or the compact JSON
// text of any other value (numbers, true, false and null need no escaping).
void append_text_string(std::string& out, const log::FieldValue& value) {
  const bool bare = std::holds_alternative<double>(value) ||
                    std::holds_alternative<int64_t>(value) ||
                    std::holds_alternative<uint64_t>(value) || std::holds_alternative<bool>(value);
  if (bare) out.push_back('"');
  append_json_value(out, value);
  if (bare) out.push_back('"');
}

// A place's text: a field's value, a text the visitor collected, or nothing.
struct PlaceText {
  const log::FieldValue* field = nullptr;
  const std::optional<std::string>* collected = nullptr;

  bool present() const { return field != nullptr || (collected != nullptr && *collected); }
  void write(std::string& out) const {
    if (field != nullptr) {
      append_text_string(out, *field);
    } else {
      json::write_string(out, **collected);
    }
  }
};

// Writes the whole line; `write_labels` appends the labels member when there are labels.
template <class LabelsWriter>
void write_line(const EcsJsonFormatter& f, const log::Event& ev, UtcTime now,
                const PlaceText (&places)[4], const LabelsWriter& write_labels, std::string& out) {
  out.append("{\"@timestamp\":\"");
  format_millis_z(out, now);
  // Constant keys and the level names need no escaping: they are appended as they are.
  out.append("\",\"log\":{\"level\":\"");
  out.append(log::fmt_level(ev.level));
  out.append("\",\"logger\":");
  json::write_string(out, ev.target);
  out.append("},\"message\":");
  if (places[kMessage].present()) {
    places[kMessage].write(out);
  } else {
    out.append("\"\"");
  }

  out.append(",\"service\":{\"name\":");
  json::write_string(out, f.service_name);
  out.append(",\"version\":");
  json::write_string(out, f.service_version);
  if (f.environment) {
    out.append(",\"environment\":");
    json::write_string(out, *f.environment);
  }
  out.push_back('}');

  if (f.host_name || f.host_ip) {
    if (f.host_name) {
      out.append(",\"host\":{\"name\":");
      json::write_string(out, *f.host_name);
    }
    if (f.host_ip) {
      out.append(f.host_name ? ",\"ip\":" : ",\"host\":{\"ip\":");
      json::write_string(out, *f.host_ip);
    }
    out.push_back('}');
  }

  const PlaceText& category = places[kCategory];
  const PlaceText& action = places[kAction];
  const PlaceText& outcome = places[kOutcome];
  if (category.present() || action.present() || outcome.present()) {
    // The first member opens the object, every later one follows a comma.
    bool first = true;
    auto member = [&](std::string_view key) {
      out.append(first ? ",\"event\":{\"" : ",\"");
      first = false;
      out.append(key);
      out.append("\":");
    };
    if (category.present()) {
      member("category");
      out.push_back('[');
      category.write(out);
      out.push_back(']');
    }
    if (action.present()) {
      member("action");
      action.write(out);
    }
    if (outcome.present()) {
      member("outcome");
      outcome.write(out);
    }
    out.push_back('}');
  }

  write_labels(out);
  out.append(",\"ecs\":{\"version\":\"");
  out.append(kEcsVersion);
  out.append("\"}}\n");
}

// Beyond this many fields the repeat check below would cost more than the general path.
constexpr size_t kDirectFieldLimit = 32;

}  // namespace

bool format_ecs_event(const EcsJsonFormatter& f, const log::Event& ev, UtcTime now,
                      std::string& out) {
  const size_t mark = out.size();
  try {
    // When no label name repeats, the fields are written straight into the line, with the
    // same bytes the visitor would give; a repeated name needs the visitor's object, which
    // keeps the first place and takes the last value.
    PlaceText places[4];
    Place kinds[kDirectFieldLimit];
    bool direct = ev.fields.size() <= kDirectFieldLimit;
    bool any_label = false;
    for (size_t i = 0; direct && i < ev.fields.size(); ++i) {
      const log::Field& field = ev.fields[i];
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
      write_line(
          f, ev, now, places,
          [&](std::string& o) {
            if (!any_label) return;
            o.append(",\"labels\":{");
            bool first = true;
            for (size_t i = 0; i < ev.fields.size(); ++i) {
              if (kinds[i] != kLabel) continue;
              const log::Field& field = ev.fields[i];
              if (!first) o.push_back(',');
              first = false;
              append_key(o, field.name);
              append_json_value(o, field.value);
            }
            o.push_back('}');
          },
          out);
      return true;
    }

    EcsFieldVisitor visitor;
    visitor.labels.reserve(ev.fields.size());
    for (const log::Field& field : ev.fields) visitor.record(field);
    const PlaceText collected[4] = {{nullptr, &visitor.message},
                                    {nullptr, &visitor.event_category},
                                    {nullptr, &visitor.event_action},
                                    {nullptr, &visitor.event_outcome}};
    write_line(
        f, ev, now, collected,
        [&](std::string& o) {
          if (visitor.labels.empty()) return;
          o.append(",\"labels\":");
          json::write(o, boost::json::value(std::move(visitor.labels)));
        },
        out);
    return true;
  } catch (...) {
    out.resize(mark);  // the event is dropped
    return false;
  }
}

}  // namespace qv::observability
