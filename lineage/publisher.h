#pragma once
// Where the engine hands its lineage events. The only implementation writes each event as one
// INFO log event with target "execution_events".
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/scratch.h"
#include "lineage/events.h"

namespace qv::lineage {

struct PublisherError {
  std::string message;
};

class LogPublisher;

// The parts of an event its log record carries besides the payload, borrowed.
struct RecordParts {
  ExecutionEventType type = ExecutionEventType::ExecutionStarted;
  std::string_view event_id{};
  std::string_view execution_id{};
  std::string_view agent_id{};
};

// A log record made ready ahead of its writing, its payload already in JSON text. The
// execution and agent ids are borrowed: they must outlive the writing. The payload's text is
// one the thread lends, and is written on that thread.
struct PreparedRecord {
  ExecutionEventType type = ExecutionEventType::ExecutionStarted;
  EventIdText event_id{};
  std::string_view execution_id{};
  std::string_view agent_id{};
  ScratchString payload_text{};
  const std::string& payload() const { return payload_text.text(); }
  // Whether `payload` holds that text escaped as the content of a JSON string, ready to be
  // copied into a line by a dispatcher that takes pieced texts.
  bool payload_escaped = false;
};

// Used through a shared reference by any number of engine tasks at once. The operations are
// plain synchronous calls: the engine already runs them on its own worker threads.
class LineagePublisher {
 public:
  virtual ~LineagePublisher() = default;
  // Writes the event (borrowed for the call); cannot fail.
  virtual void publish(const ExecutionEvent& event) = 0;
  virtual std::string_view name() const = 0;
  // Publishes the event and reports success or a publisher error.
  virtual Expected<void, PublisherError> emit(const ExecutionEvent& event) {
    publish(event);
    return {};
  }
  // Whether publish() would drop any event at this moment without reading it. An emitter may
  // then build no event and call dropped() instead of publish(); the outcome is the same.
  virtual bool drops_events() const { return false; }
  virtual void dropped() {}
  // Whether the publisher reads an event's header fields (parent, root and session ids,
  // tenant, attributes). An emitter may leave them unset for a publisher that does not.
  virtual bool reads_headers() const { return true; }
  // The log publisher, which reads nothing of an event but the parts of its record, returns
  // itself: an emitter may hand it those parts instead of a built event. Nothing otherwise.
  virtual LogPublisher* log_publisher() { return nullptr; }
};

class LogPublisher final : public LineagePublisher {
 public:
  static constexpr std::string_view kTarget = "execution_events";

  void publish(const ExecutionEvent& event) override;
  std::string_view name() const override { return "log"; }
  // True while INFO records of kTarget are not taken.
  bool drops_events() const override;
  void dropped() override;
  // A record carries the event's id, kind, execution id, agent id and payload only.
  bool reads_headers() const override { return false; }
  LogPublisher* log_publisher() override { return this; }

  // The record publish() writes for an event with these parts and payload, written at once.
  // `parts.event_id` is the event's id. Counted as published.
  void publish_parts(const RecordParts& parts, const PolicyDecisionMadeView& payload);
  void publish_parts(const RecordParts& parts, const GovernanceEffectPayload& payload);
  void publish_parts(const RecordParts& parts, const GovernanceScopeAttenuatedPayload& payload);
  // The same record made ready now, for publish_prepared to write later; a new event id is
  // given to it. The prepared record keeps no view of `payload`.
  PreparedRecord prepare(ExecutionEventType type, std::string_view execution_id,
                         std::string_view agent_id, const PolicyDecisionMadeView& payload) const;
  void publish_prepared(const PreparedRecord& record);

  // Events handed to publish (or reported dropped) so far, written or not.
  uint64_t published_count() const { return count_.load(); }

 private:
  void write_execution_event(const ExecutionEvent& event);
  template <class Payload>
  void write_parts(const RecordParts& parts, const Payload& payload);
  void write_record(const RecordParts& parts, const qv::log::FieldValue& payload);

  std::atomic<uint64_t> count_{0};
};

}  // namespace qv::lineage
