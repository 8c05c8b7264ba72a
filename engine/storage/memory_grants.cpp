// The delegation grant store: grants by id plus two indexes (user id and delegate id to grant
// ids in creation order), each map behind its own lock. Lock order: an index before `grants`,
// never the reverse, and no operation waits for a lock while it holds an exclusive one.
#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/uuid.h"
#include "engine/storage/memory.h"
#include "engine/storage/memory_ops.h"
#include "engine/text_util.h"

namespace qv::engine::storage {

namespace {

// The log target for every event this file writes.
constexpr std::string_view kTarget = "qv_apdp::storage::memory";

// The comparison is strict, so a grant whose expires_at equals now is already expired. A zero
// lifetime gives a grant that is never live.
bool is_live(const DelegationGrant& g, UtcTime now) {
  return g.expires_at > now;
}
// mark_used makes a grant unusable but leaves it live, so it still appears in list_active_for_user
// and not in list_usable_for_delegate.
bool is_usable(const DelegationGrant& g, UtcTime now) {
  return is_live(g, now) && !g.used;
}

// Lifetimes beyond what the duration type holds are cut to its bound rather than overflowing.
Duration lifetime_from_seconds(int64_t seconds) {
  // INT64_MAX seconds becomes kMaxGrantLifetimeSeconds. Negative values are kept down to the
  // negative bound and give a grant that is expired at creation.
  return Duration{std::clamp(seconds, -kMaxGrantLifetimeSeconds, kMaxGrantLifetimeSeconds), 0};
}

// operator[] creates an empty list for a new key. Only the index lock is held here, never together
// with the grants lock.
void append_to_index(detail::LockedMap<std::vector<std::string>>& index, const std::string& key,
                     const std::string& grant_id) {
  std::unique_lock lock(index.mutex);
  index.map[key].push_back(grant_id);
}

// Scans every list in the index. Keys whose lists become empty stay in the map.
void prune_index(detail::LockedMap<std::vector<std::string>>& index,
                 const std::unordered_set<std::string>& ids) {
  std::unique_lock lock(index.mutex);
  for (auto& [key, list] : index.map) {
    std::erase_if(list, [&](const std::string& id) { return ids.count(id) != 0; });
  }
}

}  // namespace

InMemoryDelegationGrantRepository::InMemoryDelegationGrantRepository(Clock clock)
    : grants_(detail::make_map<DelegationGrant>()),
      by_user_(detail::make_map<IdList>()),
      by_delegate_(detail::make_map<IdList>()),
      clock_(std::move(clock)) {}

RepoResult<std::optional<DelegationGrant>> InMemoryDelegationGrantRepository::get(
    std::string_view grant_id) const {
  // Hands back a clone made with clone_delegation_grant, not a reference into the map.
  return detail::get_copy(*grants_, grant_id, clone_delegation_grant);
}

RepoResult<std::vector<DelegationGrant>> InMemoryDelegationGrantRepository::list() const {
  return detail::collect(*grants_, clone_delegation_grant,
                         [](const DelegationGrant&) { return true; });
}

RepoResult<DelegationGrant> InMemoryDelegationGrantRepository::create(
    UserIdentity user, std::string delegate_id, std::string delegate_type,
    delegation::DelegationScope scope, std::optional<int64_t> lifetime_seconds,
    std::optional<std::string> optional_ref, std::optional<std::string> optional_text) {
  std::string grant_id = uuid_v4();
  const UtcTime now = clock_();
  // Some(0) is used as given (a grant that is never live) and does not fall back to the default
  // lifetime.
  const Duration lifetime =
      lifetime_seconds ? lifetime_from_seconds(*lifetime_seconds) : default_lifetime_;

  DelegationGrant grant{
      .grant_id = std::move(grant_id),
      .user = clone_user_identity(user),
      .delegate = delegation::PrincipalRef{.principal_type = std::move(delegate_type),
                                           .id = std::move(delegate_id),
                                           .idp = std::nullopt},
      .scope = std::move(scope),
      .optional_ref = std::move(optional_ref),
      .optional_text = std::move(optional_text),
      .created_at = now,
      .expires_at = add_duration(now, lifetime),
      .used = false,
  };

  // The grant is stored before either index entry, and each step takes and drops its own lock. A
  // revoke_all_for_user or revoke_all_for_delegate that copies its index in between does not see
  // the new grant, and a listing in that window does not return it yet.
  detail::upsert(*grants_, grant.grant_id, grant, clone_delegation_grant);
  append_to_index(*by_user_, grant.user.id, grant.grant_id);
  append_to_index(*by_delegate_, grant.delegate.id, grant.grant_id);

  // Checked first so that the expiry string is formatted only when debug logging is on.
  if (log::level_enabled(log::Level::Debug)) {
    const std::string expires = format_utc_spaced(grant.expires_at);
    log::event(log::Level::Debug, kTarget,
               {{"message", log::DebugText{"Created delegation grant"}},
                {"grant_id", log::DebugText{grant.grant_id}},
                {"user_id", log::DebugText{grant.user.id}},
                {"delegate_id", log::DebugText{grant.delegate.id}},
                {"expires_at", log::DebugText{expires}}});
  }
  return grant;
}

RepoResult<bool> InMemoryDelegationGrantRepository::revoke(std::string_view grant_id) {
  // Removes the grant from grants_ only; its ids stay in both indexes. An unknown or already
  // revoked id returns false and logs nothing.
  std::unique_lock lock(grants_->mutex);
  auto it = grants_->map.find(grant_id);
  if (it == grants_->map.end()) return false;
  grants_->map.erase(it);
  QV_LOG(log::Level::Info, kTarget, {"message", log::DebugText{"Revoked delegation grant"}},
         {"grant_id", log::DebugText{grant_id}});
  return true;
}

std::vector<DelegationGrant> InMemoryDelegationGrantRepository::list_indexed(
    const detail::LockedMap<IdList>& index, std::string_view key, bool usable_only) const {
  std::vector<DelegationGrant> out;
  // Index before grants, both shared, matching the order revoke_indexed and cleanup_expired never
  // reverse.
  std::shared_lock index_lock(index.mutex);
  std::shared_lock grants_lock(grants_->mutex);
  // Read once, so every grant in one call is judged against the same instant.
  const UtcTime now = clock_();
  auto entry = index.map.find(key);
  if (entry == index.map.end()) return out;
  for (const std::string& id : entry->second) {
    auto it = grants_->map.find(id);
    // Revoked ids stay in the index; this check is what hides them from the listings.
    if (it == grants_->map.end()) continue;  // revoked: its id stays in the index
    const DelegationGrant& g = it->second;
    if (usable_only ? is_usable(g, now) : is_live(g, now)) out.push_back(clone_delegation_grant(g));
  }
  return out;  // grants_lock is released before index_lock
}

RepoResult<std::vector<DelegationGrant>> InMemoryDelegationGrantRepository::list_active_for_user(
    std::string_view user_id) const {
  // Active here means live only, so used grants that have not expired are included.
  return list_indexed(*by_user_, user_id, false);
}

RepoResult<std::vector<DelegationGrant>>
InMemoryDelegationGrantRepository::list_usable_for_delegate(std::string_view delegate_id) const {
  // Delegates see only grants that are live and not yet used.
  return list_indexed(*by_delegate_, delegate_id, true);
}

RepoResult<std::vector<DelegationGrant>>
InMemoryDelegationGrantRepository::list_active_by_optional_ref(std::string_view ref) const {
  // There is no index for optional_ref, so this scans every grant. Grants without a ref never
  // match, and an empty ref matches only grants whose ref is an empty string.
  std::vector<DelegationGrant> out;
  std::shared_lock lock(grants_->mutex);
  const UtcTime now = clock_();
  for (const auto& [id, g] : grants_->map) {
    if (g.optional_ref.has_value() && *g.optional_ref == ref && is_live(g, now)) {
      out.push_back(clone_delegation_grant(g));
    }
  }
  return out;
}

RepoResult<bool> InMemoryDelegationGrantRepository::mark_used(std::string_view grant_id) {
  // Expiry is not checked: an expired grant still in the map is marked and true is returned.
  std::unique_lock lock(grants_->mutex);
  auto it = grants_->map.find(grant_id);
  if (it == grants_->map.end()) return false;
  it->second.used = true;
  QV_LOG(log::Level::Debug, kTarget, {"message", log::DebugText{"Marked delegation grant as used"}},
         {"grant_id", log::DebugText{grant_id}});
  return true;
}

uint64_t InMemoryDelegationGrantRepository::revoke_indexed(const detail::LockedMap<IdList>& index,
                                                           std::string_view key,
                                                           void (*on_removed)(std::string_view,
                                                                              uint64_t)) {
  // The index hold ends before `grants` is taken: a grant created in between stays.
  IdList ids;
  {
    // The id list is copied so the index lock can be released before the exclusive grants lock is
    // taken.
    std::shared_lock lock(index.mutex);
    auto entry = index.map.find(key);
    if (entry != index.map.end()) ids = entry->second;
  }
  uint64_t removed = 0;
  std::unique_lock lock(grants_->mutex);
  // erase returns 0 for ids already gone, so removed counts only this call's work. Of three listed
  // ids with one revoked earlier, the count is 2. Index entries are left in place.
  for (const std::string& id : ids) removed += grants_->map.erase(id);
  // The callback runs while the grants lock is still held. Nothing is logged when no grant was
  // removed.
  if (removed > 0) on_removed(key, removed);
  return removed;
}

RepoResult<uint64_t> InMemoryDelegationGrantRepository::revoke_all_for_user(
    std::string_view user_id) {
  // A lambda without captures converts to the plain function pointer revoke_indexed takes. key is
  // the user id.
  return revoke_indexed(*by_user_, user_id, [](std::string_view key, uint64_t removed) {
    QV_LOG(log::Level::Info, kTarget, {"message", log::DebugText{"Revoked user delegation grants"}},
           {"user_id", log::DebugText{key}}, {"revoked_count", removed});
  });
}

RepoResult<uint64_t> InMemoryDelegationGrantRepository::revoke_all_for_delegate(
    std::string_view delegate_id) {
  return revoke_indexed(*by_delegate_, delegate_id, [](std::string_view key, uint64_t removed) {
    QV_LOG(log::Level::Info, kTarget, {"message", log::DebugText{"Revoked delegate grants"}},
           {"delegate_id", log::DebugText{key}}, {"revoked_count", removed});
  });
}

RepoResult<uint64_t> InMemoryDelegationGrantRepository::cleanup_expired() {
  // One instant is used for both the collecting pass and the re-check under the exclusive lock.
  const UtcTime now = clock_();
  std::vector<std::string> collected;
  {
    // Collecting under a shared lock lets readers continue. The grants are removed only in the
    // exclusive pass that follows.
    std::shared_lock lock(grants_->mutex);
    for (const auto& [id, g] : grants_->map) {
      if (!is_live(g, now)) collected.push_back(id);
    }
  }
  // Returns before taking any exclusive lock when nothing has expired.
  if (collected.empty()) return uint64_t{0};

  // Between the two holds another caller may revoke some of the collected grants: count only
  // what this sweep removes. A grant found live again under a collected id (only a replacing
  // create could do that) is kept, and so is its index entry.
  uint64_t removed = 0;
  std::unordered_set<std::string> prune;
  {
    std::unique_lock lock(grants_->mutex);
    for (std::string& id : collected) {
      auto it = grants_->map.find(id);
      if (it != grants_->map.end()) {
        if (is_live(it->second, now)) continue;
        grants_->map.erase(it);
        ++removed;
      }
      // An id whose grant vanished between the holds (revoked meanwhile) is still pruned from the
      // indexes. The continue above keeps a grant that is live again and its index entries.
      prune.insert(std::move(id));
    }
  }
  // The indexes are pruned after the grants lock is released, each under its own exclusive lock,
  // so this method never holds two locks at once.
  prune_index(*by_user_, prune);
  prune_index(*by_delegate_, prune);

  if (removed > 0) {
    QV_LOG(log::Level::Info, kTarget,
           {"message", log::DebugText{"Cleaned up expired delegation grants"}},
           {"cleaned_count", removed});
  }
  return removed;
}

RepoResult<DelegationGrantStats> InMemoryDelegationGrantRepository::stats() const {
  // The counts overlap: a used grant that has expired counts in both used and expired. Active
  // means live and unused, and total counts every grant still in the map.
  DelegationGrantStats s;
  std::shared_lock lock(grants_->mutex);
  const UtcTime now = clock_();
  for (const auto& [id, g] : grants_->map) {
    ++s.total;
    if (is_usable(g, now)) ++s.active;
    if (g.used) ++s.used;
    // Uses the same strict rule as is_live, so a grant expiring exactly now counts as expired.
    if (!is_live(g, now)) ++s.expired;
  }
  return s;
}

}  // namespace qv::engine::storage
