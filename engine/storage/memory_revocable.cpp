// The revocable and activatable record stores: upserting create, one-way revoke or deactivate,
// and validity judged at read time.
#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/storage/memory.h"
#include "engine/storage/memory_ops.h"

namespace qv::engine::storage {

namespace {

// Plain copies passed as the Clone argument of the detail helpers, which take a callable rather
// than relying on the copy constructor.
RevocableRecord copy_revocable(const RevocableRecord& r) {
  return r;
}
ActivatableRecord copy_activatable(const ActivatableRecord& r) {
  return r;
}

// Valid up to and including the expiry instant; the clock is read only for a record that has one.
bool within_expiry(const std::optional<UtcTime>& expires_at, const Clock& clock) {
  return !expires_at.has_value() || clock() <= *expires_at;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Revocable records

InMemoryRevocableRecordRepository::InMemoryRevocableRecordRepository(Clock clock)
    : records_(detail::make_map<RevocableRecord>()), clock_(std::move(clock)) {}

// A revoked record is invalid whatever its expiry, and because of the short-circuit the clock is
// not read for it; e.g. with expires_at 12:00, a reading of exactly 12:00 is still valid and
// 12:00:01 is not.
bool InMemoryRevocableRecordRepository::is_valid(const RevocableRecord& r) const {
  return !r.revoked && within_expiry(r.expires_at, clock_);
}

RepoResult<std::optional<RevocableRecord>> InMemoryRevocableRecordRepository::get(
    std::string_view id) const {
  return detail::get_copy(*records_, id, copy_revocable);
}

// is_valid runs inside the predicate, so the clock is read once per record whose second_ref
// matches while the shared lock is held, and records near expiry can be judged against slightly
// different instants within one call.
RepoResult<std::vector<RevocableRecord>>
InMemoryRevocableRecordRepository::list_valid_by_second_ref(std::string_view second_ref) const {
  return detail::collect(*records_, copy_revocable, [&](const RevocableRecord& r) {
    return r.second_ref == second_ref && is_valid(r);
  });
}

// Unlike the valid listings, this one includes revoked and expired records.
RepoResult<std::vector<RevocableRecord>> InMemoryRevocableRecordRepository::list_by_ref(
    std::string_view ref) const {
  return detail::collect(*records_, copy_revocable,
                         [&](const RevocableRecord& r) { return r.ref == ref; });
}

RepoResult<std::vector<RevocableRecord>> InMemoryRevocableRecordRepository::list_valid_by_ref(
    std::string_view ref) const {
  return detail::collect(*records_, copy_revocable,
                         [&](const RevocableRecord& r) { return r.ref == ref && is_valid(r); });
}

RepoResult<std::vector<RevocableRecord>> InMemoryRevocableRecordRepository::list_valid() const {
  return detail::collect(*records_, copy_revocable,
                         [&](const RevocableRecord& r) { return is_valid(r); });
}

// Creation is an upsert: a record with an id already present replaces the old one whole, so a
// revoked record comes back with whatever revoked flag the new value carries.
RepoResult<RevocableRecord> InMemoryRevocableRecordRepository::create(RevocableRecord record) {
  detail::upsert(*records_, record.id, record, copy_revocable);
  return record;
}

// An unknown id gives false, not an error; revoking twice overwrites revoked_at and the reason
// with the later call's values, and the flag stays set.
RepoResult<bool> InMemoryRevocableRecordRepository::revoke(std::string_view id,
                                                           std::string_view reason) {
  std::unique_lock lock(records_->mutex);
  auto it = records_->map.find(id);
  if (it == records_->map.end()) return false;
  RevocableRecord& r = it->second;
  r.revoked = true;
  r.revoked_at = clock_();
  r.revocation_reason = std::string(reason);
  return true;
}

// An unknown id is ignored and still reported as success.
RepoResult<void> InMemoryRevocableRecordRepository::touch(std::string_view id) {
  std::unique_lock lock(records_->mutex);
  auto it = records_->map.find(id);
  if (it != records_->map.end()) it->second.last_used_at = clock_();
  return {};
}

// std::erase_if removes every record whose ref matches in one pass under the exclusive lock and
// returns how many went, 0 when none did.
RepoResult<uint64_t> InMemoryRevocableRecordRepository::delete_all_by_ref(std::string_view ref) {
  std::unique_lock lock(records_->mutex);
  const auto removed =
      std::erase_if(records_->map, [ref](const auto& entry) { return entry.second.ref == ref; });
  return static_cast<uint64_t>(removed);
}

// ---------------------------------------------------------------------------------------------
// Activatable records

InMemoryActivatableRecordRepository::InMemoryActivatableRecordRepository(Clock clock)
    : records_(detail::make_map<ActivatableRecord>()), clock_(std::move(clock)) {}

// Same expiry rule as revocable records, with an inactive record invalid regardless of its expiry.
bool InMemoryActivatableRecordRepository::is_valid(const ActivatableRecord& r) const {
  return r.active && within_expiry(r.expires_at, clock_);
}

// Upserts like the revocable create, so re-creating an id replaces a deactivated record.
RepoResult<ActivatableRecord> InMemoryActivatableRecordRepository::create(
    ActivatableRecord record) {
  detail::upsert(*records_, record.id, record, copy_activatable);
  return record;
}

RepoResult<std::vector<ActivatableRecord>> InMemoryActivatableRecordRepository::list_valid_by_ref(
    std::string_view ref) const {
  return detail::collect(*records_, copy_activatable,
                         [&](const ActivatableRecord& r) { return r.ref == ref && is_valid(r); });
}

// Records are copied and sorted while the shared lock is still held, since the lock lives until
// return.
RepoResult<std::vector<ActivatableRecord>> InMemoryActivatableRecordRepository::list() const {
  std::vector<ActivatableRecord> out;
  std::shared_lock lock(records_->mutex);
  out.reserve(records_->map.size());
  for (const auto& [key, record] : records_->map) out.push_back(record);
  // Newest first; equal instants keep the order the map gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ActivatableRecord& a, const ActivatableRecord& b) {
                     return a.created_at > b.created_at;
                   });
  return out;
}

RepoResult<std::vector<ActivatableRecord>> InMemoryActivatableRecordRepository::list_valid() const {
  return detail::collect(*records_, copy_activatable,
                         [&](const ActivatableRecord& r) { return is_valid(r); });
}

// Returns the first match in iteration order and does not look at active or expiry, so an inactive
// record can be found.
RepoResult<std::optional<ActivatableRecord>>
InMemoryActivatableRecordRepository::find_by_lookup_key(std::string_view lookup_key) const {
  std::shared_lock lock(records_->mutex);
  for (const auto& [key, record] : records_->map) {
    if (record.lookup_key == lookup_key) return std::optional<ActivatableRecord>(record);
  }
  return std::optional<ActivatableRecord>();
}

// Same contract as revoke: false for an unknown id, and a second call restamps deactivated_at and
// the reason.
RepoResult<bool> InMemoryActivatableRecordRepository::deactivate(std::string_view id,
                                                                 std::string_view reason) {
  std::unique_lock lock(records_->mutex);
  auto it = records_->map.find(id);
  if (it == records_->map.end()) return false;
  ActivatableRecord& r = it->second;
  r.active = false;
  r.deactivated_at = clock_();
  r.deactivation_reason = std::string(reason);
  return true;
}

RepoResult<void> InMemoryActivatableRecordRepository::touch(std::string_view id) {
  std::unique_lock lock(records_->mutex);
  auto it = records_->map.find(id);
  if (it != records_->map.end()) it->second.last_used_at = clock_();
  return {};
}

}  // namespace qv::engine::storage
