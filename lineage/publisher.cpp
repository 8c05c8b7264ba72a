#include "lineage/publisher.h"

#include "base/log.h"

namespace qv::lineage {

namespace {

// The payload text of one record is built in a buffer each thread keeps, so that a record
// costs no allocation once the buffer has grown to the usual payload size. A buffer that grew
// past this for a large payload is given back after that record.
constexpr std::size_t kKeptPayloadBytes = 64 * 1024;
constexpr std::size_t kFirstPayloadBytes = 512;

struct PayloadBuffer {
  std::string text;
  bool in_use = false;
};

thread_local PayloadBuffer t_payload;

// The thread's buffer, cleared, for one record; a subscriber that publishes from inside the
// write gets a buffer of its own.
class PayloadLease {
 public:
  PayloadLease() : kept_(!t_payload.in_use) {
    if (kept_) t_payload.in_use = true;
    std::string& text = get();
    text.clear();
    if (text.capacity() < kFirstPayloadBytes) text.reserve(kFirstPayloadBytes);
  }
  ~PayloadLease() {
    if (!kept_) return;
    if (t_payload.text.capacity() > kKeptPayloadBytes) std::string().swap(t_payload.text);
    t_payload.in_use = false;
  }
  PayloadLease(const PayloadLease&) = delete;
  PayloadLease& operator=(const PayloadLease&) = delete;

  std::string& get() { return kept_ ? t_payload.text : own_; }

 private:
  bool kept_;
  std::string own_;
};

}  // namespace

void LogPublisher::publish(const ExecutionEvent& event) {
  write_execution_event(event);
  count_.fetch_add(1);
}

bool LogPublisher::drops_events() const {
  return !qv::log::level_enabled(qv::log::Level::Info) ||
         !qv::log::enabled(qv::log::Level::Info, kTarget);
}

void LogPublisher::dropped() { count_.fetch_add(1); }

void LogPublisher::write_execution_event(const ExecutionEvent& event) {
  // The payload text is only built when the record will be taken.
  if (drops_events()) return;

  PayloadLease lease;
  std::string& payload = lease.get();
  if (!serialize_event_payload(event.payload, payload)) {
    // A payload without a JSON form still leaves a trace of the event.
    payload.clear();
  }
  write_record({event.event_type, event.event_id, event.execution_id, event.agent_id}, payload);
}

void LogPublisher::write_record(const RecordParts& parts, std::string_view payload) {
  using qv::log::Level;
  qv::log::event(Level::Info, kTarget,
                 {{"message", qv::log::DebugText{"execution_event"}},
                  {"event_id", parts.event_id},
                  {"event_type", fmt_event_type(parts.type)},
                  {"execution_id", parts.execution_id},
                  {"agent_id", parts.agent_id},
                  {"payload", payload}});
}

template <class Payload>
void LogPublisher::write_parts(const RecordParts& parts, const Payload& payload) {
  if (drops_events()) return;
  PayloadLease lease;
  std::string& text = lease.get();
  append_payload_json(payload, text);
  write_record(parts, text);
}

void LogPublisher::publish_parts(const RecordParts& parts, const PolicyDecisionMadeView& payload) {
  write_parts(parts, payload);
  count_.fetch_add(1);
}

void LogPublisher::publish_parts(const RecordParts& parts, const GovernanceEffectPayload& payload) {
  write_parts(parts, payload);
  count_.fetch_add(1);
}

void LogPublisher::publish_parts(const RecordParts& parts,
                                 const GovernanceScopeAttenuatedPayload& payload) {
  write_parts(parts, payload);
  count_.fetch_add(1);
}

PreparedRecord LogPublisher::prepare(ExecutionEventType type, std::string_view execution_id,
                                     std::string_view agent_id,
                                     const PolicyDecisionMadeView& payload) const {
  PreparedRecord record{type, new_event_id(), execution_id, agent_id, {}};
  record.payload.reserve(kFirstPayloadBytes);
  append_payload_json(payload, record.payload);
  return record;
}

void LogPublisher::publish_prepared(const PreparedRecord& record) {
  if (!drops_events()) {
    write_record({record.type, record.event_id, record.execution_id, record.agent_id},
                 record.payload);
  }
  count_.fetch_add(1);
}

}  // namespace qv::lineage
