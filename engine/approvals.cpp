/*
 * Files approval requests into a bounded in-memory store and redeems them one time each.
 * `create_approval_request` builds a pending request and hands it to `ApprovalStore::insert`.
 * `insert` takes the write lock and either replaces an entry with the same id or appends a new
 * one, calling `evict_one_locked` first when the store is full. `evict_one_locked` needs the mutex
 * already held and keeps `order_` in step with `map_`. `redeem_approval` does its test-and-mark
 * inside `store.write`, so it shares the same lock.
 */
#include "engine/approvals.h"

#include "base/log.h"
#include "base/uuid.h"

namespace qv::engine {

namespace {
constexpr std::string_view kTarget = "qv_apdp::approvals";
}  // namespace

std::string create_approval_request(ApprovalStore& store, std::string_view principal,
                                    std::string_view action, std::string_view resource,
                                    std::string_view reason, std::string_view fingerprint,
                                    const std::optional<std::string>& execution_id,
                                    const std::optional<std::string>& session_id,
                                    boost::json::value intent) {
  ApprovalRequest request;
  // The id is the token that `redeem_approval` later looks up in the map.
  request.id = "appr_" + uuid_v4();
  request.created_at = UtcTime::now();
  request.principal = std::string(principal);
  request.action = std::string(action);
  request.resource = std::string(resource);
  request.reason = std::string(reason);
  request.fingerprint = std::string(fingerprint);
  request.requested_by = request.principal;
  request.execution_id = execution_id;
  request.session_id = session_id;
  request.intent = std::move(intent);
  // The id is copied out first because `request` is moved into the store on the next line.
  std::string id = request.id;

  // The evicted request comes back by value, so the logging below and its destruction both happen
  // after `insert` has dropped the lock.
  std::optional<ApprovalRequest> evicted = store.insert(std::move(request));
  if (evicted && log::level_enabled(log::Level::Warn)) {
    // The store evicts a pending request when it holds one, else the oldest of any kind.
    std::string_view message = "approval store full: evicted the oldest pending approval request";
    // Only `redeem_approval` sets `consumed`, and it does so only for an Approved entry, so a
    // consumed victim is always an approved one.
    if (evicted->consumed) {
      message =
          "approval store full: no pending approval request left; evicted the oldest approval "
          "request, an approved one already redeemed";
    } else if (evicted->status != ApprovalStatus::Pending) {
      message =
          "approval store full: no pending approval request left; evicted the oldest approval "
          "request, an approved one not yet redeemed";
    }
    log::event(log::Level::Warn, kTarget,
               {{"message", log::DebugText{message}}, {"approval_request_id", evicted->id}});
  }
  return id;
}

std::optional<ApprovalRequest> ApprovalStore::insert(ApprovalRequest request) {
  std::optional<ApprovalRequest> evicted;
  // Declared before `lock`, so it is destroyed after the mutex is released.
  std::optional<ApprovalRequest> replaced;  // released after the lock is dropped
  std::unique_lock lock(mutex_);
  auto it = map_.find(request.id);
  // A duplicate id overwrites the entry in place and adds nothing to `order_`, so nothing is ever
  // evicted for it.
  if (it != map_.end()) {
    replaced = std::exchange(it->second, std::move(request));
    return evicted;
  }
  // For example, with capacity 2 and two entries held, one entry is evicted and the size stays at
  // 2 after the new entry goes in.
  if (map_.size() >= capacity_) evicted = evict_one_locked();
  std::string id = request.id;
  map_.emplace(id, std::move(request));
  // New ids go to the back, so the front is always the oldest id still listed.
  order_.push_back(std::move(id));
  return evicted;
}

std::optional<ApprovalRequest> ApprovalStore::evict_one_locked() {
  // Drop ids whose entries are gone, then look for the oldest pending, unconsumed request.
  while (!order_.empty() && !map_.contains(order_.front())) order_.pop_front();
  if (order_.empty()) return std::nullopt;
  auto victim = order_.end();
  for (auto pos = order_.begin(); pos != order_.end(); ++pos) {
    auto entry = map_.find(*pos);
    if (entry != map_.end() && entry->second.status == ApprovalStatus::Pending &&
        !entry->second.consumed) {
      victim = pos;
      break;
    }
  }
  // When no pending, unconsumed entry is found, this falls back to the front, which the loop above
  // left naming a live entry.
  if (victim == order_.end()) victim = order_.begin();
  auto entry = map_.find(*victim);
  std::optional<ApprovalRequest> evicted;
  if (entry != map_.end()) {
    evicted = std::move(entry->second);
    map_.erase(entry);
  }
  order_.erase(victim);
  return evicted;
}

std::optional<ApprovalRequest> redeem_approval(ApprovalStore& store, std::string_view token,
                                               std::string_view fingerprint) {
  // Lookup, checks and the `consumed` flag all happen under one write lock, so two callers racing
  // on one token cannot both succeed.
  return store.write([&](ApprovalStore::Map& m) -> std::optional<ApprovalRequest> {
    auto it = m.find(std::string(token));
    if (it == m.end()) return std::nullopt;
    ApprovalRequest& r = it->second;
    // Any failed condition leaves the entry untouched, so a later call can still succeed once the
    // entry qualifies.
    if (r.status != ApprovalStatus::Approved || r.consumed || r.fingerprint != fingerprint) {
      return std::nullopt;
    }
    r.consumed = true;
    // The stored entry stays in the map, marked consumed, until it is overwritten or evicted.
    return r;
  });
}

}  // namespace qv::engine
