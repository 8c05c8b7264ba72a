#pragma once
// One Elastic Common Schema (8.11) JSON object per log event, written as one line.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/log_fmt.h"
#include "base/time.h"

namespace qv::observability {

inline constexpr std::string_view kEcsVersion = "8.11";

// The service identity every line carries; made once and shared read-only by all threads.
struct EcsJsonFormatter {
  std::string service_name;
  std::string service_version;
  std::optional<std::string> environment;
  std::optional<std::string> host_name;
  std::optional<std::string> host_ip;
};

// Collects the fields of one event: four of them have places of their own in the line, every
// other one becomes a label.
struct EcsFieldVisitor {
  boost::json::object labels;
  std::optional<std::string> message;
  std::optional<std::string> event_category;
  std::optional<std::string> event_action;
  std::optional<std::string> event_outcome;

  void record_f64(std::string_view name, double v);
  void record_i64(std::string_view name, int64_t v);
  void record_u64(std::string_view name, uint64_t v);
  void record_i128(std::string_view name, __int128 v);
  void record_u128(std::string_view name, unsigned __int128 v);
  void record_bool(std::string_view name, bool v);
  void record_str(std::string_view name, std::string_view v);
  void record_bytes(std::string_view name, log::Bytes v);
  void record_error(std::string_view name, log::ErrorText v);
  void record_debug(std::string_view name, log::DebugText v);

  // Calls the operation that matches the field's value kind.
  void record(const log::Field& field);
};

// Puts one converted field where it belongs: "message", "event_category", "event_action" and
// "event_outcome" take the value's text; any other name goes to `labels`, where a repeated
// name keeps its first place and takes the latest value.
void route_ecs_field(EcsFieldVisitor& visitor, std::string_view name, boost::json::value value);

// Appends one line (the JSON object and a line feed) for `ev` to `out`, stamped with the
// current UTC time; false when formatting failed, `out` then unchanged.
bool format_ecs_event(const EcsJsonFormatter& formatter, const log::Event& ev, std::string& out);
// The same with a given time stamp.
bool format_ecs_event(const EcsJsonFormatter& formatter, const log::Event& ev, UtcTime now,
                      std::string& out);

// The members every line of `formatter` carries between "message" and "event": "service"
// and, when there is one, "host", each after its comma.
std::string ecs_service_members(const EcsJsonFormatter& formatter);
// format_ecs_event with those members made beforehand.
bool format_ecs_line(std::string_view service_members, const log::Event& ev, UtcTime now,
                     std::string& out);

// The ECS formatter as the output layer's event formatter.
class EcsEventFormatter : public log::EventFormatter {
 public:
  explicit EcsEventFormatter(const EcsJsonFormatter& formatter)
      : service_members_(ecs_service_members(formatter)) {}
  bool format(const log::Event& ev, std::string& out) const override {
    return format_ecs_line(service_members_, ev, UtcTime::now(), out);
  }
  bool takes_pieced_text() const override { return true; }

 private:
  std::string service_members_;
};

}  // namespace qv::observability
