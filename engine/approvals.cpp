#include "engine/approvals.h"

#include "base/uuid.h"

namespace qv::engine {

std::string create_approval_request(ApprovalStore& store, std::string_view principal,
                                    std::string_view action, std::string_view resource,
                                    std::string_view reason, std::string_view fingerprint,
                                    const std::optional<std::string>& execution_id,
                                    const std::optional<std::string>& session_id,
                                    boost::json::value intent) {
  ApprovalRequest request;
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
  std::string id = request.id;

  std::optional<ApprovalRequest> replaced;  // released after the lock is dropped
  store.write([&](ApprovalStore::Map& m) {
    auto [it, inserted] = m.try_emplace(id, std::move(request));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(request);
    }
  });
  return id;
}

std::optional<ApprovalRequest> redeem_approval(ApprovalStore& store, std::string_view token,
                                               std::string_view fingerprint) {
  return store.write([&](ApprovalStore::Map& m) -> std::optional<ApprovalRequest> {
    auto it = m.find(std::string(token));
    if (it == m.end()) return std::nullopt;
    ApprovalRequest& r = it->second;
    if (r.status != ApprovalStatus::Approved || r.consumed || r.fingerprint != fingerprint) {
      return std::nullopt;
    }
    r.consumed = true;
    return r;
  });
}

}  // namespace qv::engine
