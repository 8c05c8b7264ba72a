#pragma once
// Human-approval requests: filed when a decision needs an approval the request does not carry,
// redeemed once by an approval token bound to one request identity.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/time.h"

namespace qv::engine {

enum class ApprovalStatus : uint8_t { Pending = 0, Approved = 1 };

struct ApprovalRequest {
  std::string id;  // "appr_" + random UUID
  std::string principal;
  std::string action;
  std::string resource;
  std::string reason;
  std::string fingerprint;  // binds the approval to one request identity
  std::optional<std::string> requested_by;
  // Filled by the approving party, which lives outside this program.
  std::optional<std::string> decided_by;
  std::optional<std::string> decision_reason;
  std::optional<std::string> execution_id;
  std::optional<std::string> session_id;
  boost::json::value intent;  // the declared intent as JSON, or null
  UtcTime created_at;
  std::optional<UtcTime> decided_at;
  bool consumed = false;
  ApprovalStatus status = ApprovalStatus::Pending;

  bool operator==(const ApprovalRequest&) const = default;
};

// Approval requests by id behind one reader-writer lock; never persisted. Nothing in this
// program approves or prunes requests, so the store is bounded: once it holds `capacity`
// requests, filing a new one evicts the oldest request that is still pending and unconsumed
// (the oldest of any kind when none is), with one warning.
class ApprovalStore {
 public:
  using Map = std::unordered_map<std::string, ApprovalRequest>;
  static constexpr std::size_t kDefaultCapacity = 100'000;

  explicit ApprovalStore(std::size_t capacity = kDefaultCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  // Calls `f(Map&)` under the write lock (redemption and the approving party).
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(map_);
  }
  // Calls `f(const Map&)` under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const Map&>(map_));
  }

  std::size_t capacity() const { return capacity_; }

  // Stores a new request under its id, evicting as described above; returns the evicted
  // request, if any, for the caller to release and report outside the lock.
  std::optional<ApprovalRequest> insert(ApprovalRequest request);

 private:
  std::optional<ApprovalRequest> evict_one_locked();

  mutable std::shared_mutex mutex_;
  Map map_;
  std::deque<std::string> order_;  // ids in filing order; may name entries removed through write
  std::size_t capacity_;
};

// Builds a pending, unconsumed request from the arguments, stores it under a fresh id and returns
// the id. Never fails.
std::string create_approval_request(ApprovalStore& store, std::string_view principal,
                                    std::string_view action, std::string_view resource,
                                    std::string_view reason, std::string_view fingerprint,
                                    const std::optional<std::string>& execution_id,
                                    const std::optional<std::string>& session_id,
                                    boost::json::value intent);

// Redeems the approval stored under `token` when it is approved, not yet consumed and bound to
// `fingerprint` byte for byte: marks it consumed and returns a copy. Otherwise nothing, and the
// entry is left as it was. The whole test-and-mark runs under the store's write lock, so one
// approval admits at most one decision.
std::optional<ApprovalRequest> redeem_approval(ApprovalStore& store, std::string_view token,
                                               std::string_view fingerprint);

}  // namespace qv::engine
