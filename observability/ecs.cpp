#include "observability/ecs.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json_write.h"

namespace qv::observability {
namespace {

std::string u128_text(unsigned __int128 u) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  return std::string(p, buf + sizeof buf);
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
  const unsigned __int128 mag =
      v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  route_ecs_field(*this, name, boost::json::value((v < 0 ? "-" : "") + u128_text(mag)));
}
void EcsFieldVisitor::record_u128(std::string_view name, unsigned __int128 v) {
  route_ecs_field(*this, name, boost::json::value(u128_text(v)));
}
void EcsFieldVisitor::record_bool(std::string_view name, bool v) {
  route_ecs_field(*this, name, boost::json::value(v));
}
void EcsFieldVisitor::record_str(std::string_view name, std::string_view v) {
  route_ecs_field(*this, name, boost::json::value(boost::json::string_view(v.data(), v.size())));
}
void EcsFieldVisitor::record_bytes(std::string_view name, log::Bytes v) {
  std::string text = "[";
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i != 0) text.push_back(' ');
    fmt::format_to(std::back_inserter(text), "{:02x}", v.data[i]);
  }
  text.push_back(']');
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

bool format_ecs_event(const EcsJsonFormatter& f, const log::Event& ev, UtcTime now,
                      std::string& out) {
  const size_t mark = out.size();
  try {
    EcsFieldVisitor visitor;
    visitor.labels.reserve(ev.fields.size());
    for (const log::Field& field : ev.fields) visitor.record(field);

    out.append("{\"@timestamp\":\"");
    format_millis_z(out, now);
    out.append("\",\"log\":{\"level\":");
    json::write_string(out, log::level_name(ev.level));
    out.append(",\"logger\":");
    json::write_string(out, ev.target);
    out.append("},\"message\":");
    json::write_string(out, visitor.message ? std::string_view(*visitor.message) : "");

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
      out.append(",\"host\":{");
      if (f.host_name) {
        append_key(out, "name");
        json::write_string(out, *f.host_name);
      }
      if (f.host_ip) {
        if (f.host_name) out.push_back(',');
        append_key(out, "ip");
        json::write_string(out, *f.host_ip);
      }
      out.push_back('}');
    }

    if (visitor.event_category || visitor.event_action || visitor.event_outcome) {
      out.append(",\"event\":{");
      bool first = true;
      auto member = [&](std::string_view key) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, key);
      };
      if (visitor.event_category) {
        member("category");
        out.push_back('[');
        json::write_string(out, *visitor.event_category);
        out.push_back(']');
      }
      if (visitor.event_action) {
        member("action");
        json::write_string(out, *visitor.event_action);
      }
      if (visitor.event_outcome) {
        member("outcome");
        json::write_string(out, *visitor.event_outcome);
      }
      out.push_back('}');
    }

    if (!visitor.labels.empty()) {
      out.append(",\"labels\":");
      json::write(out, boost::json::value(std::move(visitor.labels)));
    }
    out.append(",\"ecs\":{\"version\":");
    json::write_string(out, kEcsVersion);
    out.append("}}\n");
    return true;
  } catch (...) {
    out.resize(mark);  // the event is dropped
    return false;
  }
}

}  // namespace qv::observability
