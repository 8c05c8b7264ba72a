#include "lineage/publisher.h"

#include "base/log.h"

namespace qv::lineage {

void LogPublisher::publish(const ExecutionEvent& event) {
  write_execution_event(event);
  count_.fetch_add(1);
}

void LogPublisher::write_execution_event(const ExecutionEvent& event) {
  using qv::log::Level;
  // The payload text is only built when the record will be taken.
  if (!qv::log::level_enabled(Level::Info) || !qv::log::enabled(Level::Info, kTarget)) return;

  std::string payload;
  payload.reserve(128);
  if (!serialize_event_payload(event.payload, payload)) {
    // A payload without a JSON form still leaves a trace of the event.
    payload.clear();
  }
  qv::log::event(Level::Info, kTarget,
                 {{"message", qv::log::DebugText{"execution_event"}},
                  {"event_id", std::string_view(event.event_id)},
                  {"event_type", fmt_event_type(event.event_type)},
                  {"execution_id", std::string_view(event.execution_id)},
                  {"agent_id", std::string_view(event.agent_id)},
                  {"payload", std::string_view(payload)}});
}

}  // namespace qv::lineage
