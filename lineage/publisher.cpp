#include "lineage/publisher.h"

#include "base/json_write.h"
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

// A payload that writes itself into the line: escaped there once, by a dispatcher that takes
// pieced texts, instead of its JSON text being made first and then escaped.
template <class Payload>
class PayloadWriter final : public qv::log::PieceWriter {
 public:
  explicit PayloadWriter(const Payload& payload) : payload_(payload) {}
  void append_text(std::string& out) const override { append_payload_json(payload_, out); }
  void append_escaped(json::Appender& out) const override {
    append_payload_escaped(payload_, out);
  }

 private:
  const Payload& payload_;
};

// Appends the text whose JSON string content is `escaped`. That text is a JSON text, which
// holds no control characters: its only escapes are a backslash before each quote and each
// backslash.
void append_unescaped(std::string& out, std::string_view escaped) {
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    out.push_back(escaped[i]);
  }
}

// A prepared payload already in its escaped form, copied into the line as it is.
class EscapedPayload final : public qv::log::PieceWriter {
 public:
  explicit EscapedPayload(std::string_view escaped) : escaped_(escaped) {}
  void append_text(std::string& out) const override { append_unescaped(out, escaped_); }
  void append_escaped(json::Appender& out) const override { out.append(escaped_); }

 private:
  std::string_view escaped_;
};

// Writes a record whose payload is the text `writer` gives: as its pieces when the dispatcher
// takes them, else as a plain text, as a payload always was.
template <class Write>
void write_with_writer(const qv::log::PieceWriter& writer, const Write& write) {
  if (qv::log::takes_pieced_text()) {
    const qv::log::TextPiece piece{{}, nullptr, &writer};
    write(qv::log::FieldValue(qv::log::DebugText{{}, std::span(&piece, 1)}));
    return;
  }
  PayloadLease lease;
  std::string& text = lease.get();
  writer.append_text(text);
  write(qv::log::FieldValue(std::string_view(text)));
}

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
  write_record({event.event_type, event.event_id, event.execution_id, event.agent_id},
               std::string_view(payload));
}

void LogPublisher::write_record(const RecordParts& parts, const qv::log::FieldValue& payload) {
  using qv::log::Level;
  qv::log::Field fields[] = {{"message", qv::log::DebugText{"execution_event"}},
                             {"event_id", parts.event_id},
                             {"event_type", fmt_event_type(parts.type)},
                             {"execution_id", parts.execution_id},
                             {"agent_id", parts.agent_id},
                             {"payload", std::string_view()}};
  fields[5].value = payload;
  qv::log::event(Level::Info, kTarget, std::span<const qv::log::Field>(fields));
}

template <class Payload>
void LogPublisher::write_parts(const RecordParts& parts, const Payload& payload) {
  if (drops_events()) return;
  const PayloadWriter<Payload> writer(payload);
  write_with_writer(writer, [&](const qv::log::FieldValue& v) { write_record(parts, v); });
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
  PreparedRecord record{type, new_event_id_text(), execution_id, agent_id, {}};
  std::string& text = record.payload_text.text();
  // The line's escaped form is made now when the dispatcher takes it as it is. It is longer,
  // and the writer makes room for the worst escapes of each text ahead.
  if (qv::log::takes_pieced_text()) {
    text.reserve(2 * kFirstPayloadBytes);
    json::Appender out(text);
    append_payload_escaped(payload, out);
    record.payload_escaped = true;
  } else {
    text.reserve(kFirstPayloadBytes);
    append_payload_json(payload, text);
  }
  return record;
}

void LogPublisher::publish_prepared(const PreparedRecord& record) {
  if (!drops_events()) {
    const RecordParts parts{record.type, record.event_id.view(), record.execution_id,
                            record.agent_id};
    if (record.payload_escaped) {
      const EscapedPayload writer(record.payload());
      write_with_writer(writer, [&](const qv::log::FieldValue& v) { write_record(parts, v); });
    } else {
      write_record(parts, std::string_view(record.payload()));
    }
  }
  count_.fetch_add(1);
}

}  // namespace qv::lineage
