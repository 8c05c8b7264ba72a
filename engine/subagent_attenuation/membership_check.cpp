/*
 * Decides whether a sub-agent's call stays within the scope its RunHandle granted and, when it
 * does not, closes the handle and publishes a lineage event. enforce_run_handle_scope first looks
 * the handle up in the registry and refuses a missing, already invalidated or principal-mismatched
 * handle without changing the registry. Otherwise it asks check_scope_membership for a report. A
 * report invalidates the handle, with a reason that says whether only the time budget was
 * breached, and build_scope_violation_event turns the report into the event given to the
 * publisher. The returned RunHandleDenial carries the reason text, the violations and a flag that
 * is true exactly when the handle is or becomes invalidated.
 */
#include "engine/subagent_attenuation/membership_check.h"

#include <boost/json/object.hpp>

#include "base/log.h"
#include "base/text.h"
#include "engine/text_util.h"

namespace qv::engine::subagent {

namespace {

// Exact, case-sensitive comparison; no prefix or pattern matching.
bool holds(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

// Gives None for an empty optional, otherwise Some(...) around the text::quoted form.
std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + text::quoted(*s) + ")";
}

// Removes U+0000..U+001F and U+007F..U+009F from UTF-8 text.
std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

}  // namespace

// Strips the Action::"..." wrapper only when the text is longer than the prefix and ends in a
// quote, e.g. Action::"read_file" gives read_file. Action::" on its own, and any other text, comes
// back unchanged.
std::string_view derive_tool_name(std::string_view action) {
  constexpr std::string_view kPrefix = "Action::\"";
  if (action.size() > kPrefix.size() && action.starts_with(kPrefix) && action.ends_with('"')) {
    return action.substr(kPrefix.size(), action.size() - kPrefix.size() - 1);
  }
  return action;
}

// Takes the text between the first ::" and the closing quote, e.g. File::"a.txt" gives a.txt. The
// pos + 3 < size test requires at least one byte after the opener, so File::" on its own is
// returned whole.
std::string_view derive_resource_id(std::string_view resource) {
  const std::size_t pos = resource.find("::\"");
  if (pos != std::string_view::npos && pos + 3 < resource.size() && resource.ends_with('"')) {
    return resource.substr(pos + 3, resource.size() - pos - 4);
  }
  return resource;
}

std::optional<ScopeViolationReport> check_scope_membership(
    const GrantedScope& granted, UtcTime now, std::string_view action, std::string_view resource,
    const std::optional<std::string>& objective, const std::optional<std::string>& category) {
  ScopeViolationReport report;
  std::vector<std::string> messages;

  const std::string_view tool = derive_tool_name(action);
  const std::string_view resource_id = derive_resource_id(resource);
  // Passes if any of four forms appears in allowed_tools: the raw action, its tool name, the raw
  // resource or the resource id. Unlike the resource and intent checks, an empty allowed_tools
  // always fails.
  const bool tool_ok = holds(granted.allowed_tools, action) || holds(granted.allowed_tools, tool) ||
                       holds(granted.allowed_tools, resource) ||
                       holds(granted.allowed_tools, resource_id);
  if (!tool_ok) {
    report.violations.push_back(ScopeViolationKind::AllowedTools);
    messages.push_back("action " + std::string(action) + " not in granted.allowed_tools");
  }

  // An empty allowed_resources imposes no limit. Otherwise the raw resource must equal some
  // matcher text exactly.
  if (!granted.allowed_resources.empty()) {
    bool ok = false;
    for (const auto& m : granted.allowed_resources) ok = ok || m.matcher == resource;
    if (!ok) {
      report.violations.push_back(ScopeViolationKind::AllowedResources);
      messages.push_back("resource " + std::string(resource) + " not in granted.allowed_resources");
    }
  }

  // Checked only when the list is non-empty and the request names an objective or a category. A
  // match on either one is enough.
  if (!granted.allowed_intents.empty() && (objective || category)) {
    const bool ok = (objective && holds(granted.allowed_intents, *objective)) ||
                    (category && holds(granted.allowed_intents, *category));
    if (!ok) {
      report.violations.push_back(ScopeViolationKind::AllowedIntents);
      messages.push_back("intent (objective=" + debug_optional(objective) + ", category=" +
                         debug_optional(category) + ") not in granted.allowed_intents");
    }
  }

  // A scope without a deadline counts as a time-budget breach, so the check fails closed. A
  // deadline equal to now still passes, because only a later now is a breach.
  if (!granted.deadline) {
    report.violations.push_back(ScopeViolationKind::TimeBudget);
    messages.emplace_back("granted scope missing canonical deadline");
  } else if (now > *granted.deadline) {
    report.violations.push_back(ScopeViolationKind::TimeBudget);
    messages.push_back("granted deadline " + format_utc_spaced(*granted.deadline) +
                       " expired (now = " + format_utc_spaced(now) + ")");
  }

  // No violations means the call is allowed, which is signalled by an empty optional.
  if (report.violations.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) joined += "; ";
    joined += messages[i];
  }
  // The messages are joined with "; " and then cut by utf8_prefix to kScopeViolationMessageMax.
  report.message = std::string(utf8_prefix(joined, kScopeViolationMessageMax));
  return report;
}

lineage::ExecutionEvent build_scope_violation_event(const RunHandle& handle,
                                                    lineage::AttemptedScope attempted,
                                                    const ScopeViolationReport& report,
                                                    const std::optional<std::string>& tenant_id,
                                                    std::string_view execution_id) {
  // The message is cut again and stripped of control characters. If nothing is left, a fixed text
  // is used, so the payload never carries an empty reason.
  std::string reason = strip_controls(utf8_prefix(report.message, kScopeViolationMessageMax));
  if (reason.empty()) reason = "scope_violation_observed";

  lineage::ExecutionEvent event =
      lineage::new_execution_event(lineage::ExecutionEventType::ScopeViolationObserved,
                                   execution_id, uuid_text(handle.parent_agent_id));
  // The payload alternative is chosen by the index for ScopeViolationObserved, the same type the
  // event was created with. std::get throws if the two disagree.
  auto& payload =
      std::get<lineage::payload_index(lineage::ExecutionEventType::ScopeViolationObserved)>(
          event.payload);
  payload.parent_agent_id = handle.parent_agent_id;
  payload.child_agent_id = handle.child_agent_id;
  payload.attempted_scope = std::move(attempted);
  payload.parent_effective_scope = handle.granted_scope;
  payload.violations = report.violations;
  payload.reason = std::move(reason);

  // A tenant given with the request takes precedence; otherwise the handle's tenant is used.
  event.tenant_id = tenant_id ? *tenant_id : handle.tenant_id;
  boost::json::object attributes;
  attributes["source"] =
      boost::json::string_view(kScopeViolationSource.data(), kScopeViolationSource.size());
  event.attributes = std::move(attributes);
  return event;
}

// A resource longer than 128 bytes is replaced by a fixed marker; for example, a 200-byte path
// becomes oversize_resource.
std::string attempted_resource(std::string_view resource) {
  return resource.size() > 128 ? std::string("oversize_resource") : std::string(resource);
}

std::optional<RunHandleDenial> enforce_run_handle_scope(RunHandleRegistry& registry,
                                                        lineage::LineagePublisher& publisher,
                                                        const MembershipRequest& request,
                                                        UtcTime now) {
  constexpr std::string_view kTarget = "qv_apdp::subagent_attenuation::membership_check";
  const std::string handle_text = uuid_text(request.handle_id);

  RunHandleLookup lookup = registry.lookup_run_handle(request.handle_id);
  if (std::holds_alternative<RunHandleNotFound>(lookup)) {
    QV_LOG(
        log::Level::Warn, kTarget,
        {"message", log::DebugText{"authorize denied: run_handle_id supplied but no record exists "
                                   "(fail-closed)"}},
        {"handle_id", handle_text});
    // Refused with no violations, and the registry is left unchanged.
    return RunHandleDenial{"run_handle_not_found", {}, false};
  }
  if (const auto* gone = std::get_if<InvalidatedHandle>(&lookup)) {
    const std::string_view reason = fmt_invalidation_reason(gone->reason);
    QV_LOG(log::Level::Warn, kTarget,
           {"message", log::DebugText{"authorize denied: sub-agent RunHandle already invalidated"}},
           {"handle_id", handle_text}, {"reason", reason});
    // The handle is invalidated, so the refusal says so.
    return RunHandleDenial{"run_handle_invalidated (" + std::string(reason) + ")", {}, true};
  }
  const RunHandle& handle = std::get<RunHandleActive>(lookup).handle;

  // Checked only when the request names an agent; a request without agent_id skips this
  // comparison.
  if (request.agent_id && *request.agent_id != handle.child_agent_id) {
    // The two uuid texts are built only when Warn is enabled, so no formatting is done otherwise.
    if (log::level_enabled(log::Level::Warn)) {
      const std::string child = uuid_text(handle.child_agent_id);
      const std::string principal = uuid_text(*request.agent_id);
      log::event(log::Level::Warn, kTarget,
                 {{"message", log::DebugText{"authorize denied: run_handle_id child_agent_id does "
                                             "not match request principal"}},
                  {"handle_id", handle_text},
                  {"handle_child", child},
                  {"request_principal_child", principal}});
    }
    return RunHandleDenial{"run_handle_principal_mismatch", {}, false};
  }

  std::optional<ScopeViolationReport> report =
      check_scope_membership(handle.granted_scope, now, request.action, request.resource,
                             request.objective, request.category);
  if (!report) return std::nullopt;

  // The report is non-empty here, so only_time is true exactly when every violation is TimeBudget.
  // For example, a lone expired deadline gives TimeBudgetExceeded, while an expired deadline plus
  // a tool miss gives OutOfScopeToolCall.
  bool only_time = true;
  for (auto kind : report->violations)
    only_time = only_time && kind == ScopeViolationKind::TimeBudget;
  registry.invalidate_run_handle(request.handle_id,
                                 only_time ? RunHandleInvalidationReason::TimeBudgetExceeded
                                           : RunHandleInvalidationReason::OutOfScopeToolCall);

  // Describes the request in scope form: the tool name, the resource or its oversize marker, and
  // the objective. The category is not included.
  lineage::AttemptedScope attempted;
  attempted.allowed_tools.emplace_back(derive_tool_name(request.action));
  attempted.allowed_resources.push_back(
      lineage::ResourceMatcher{attempted_resource(request.resource)});
  if (request.objective) attempted.allowed_intents.push_back(*request.objective);
  const lineage::ExecutionEvent event = build_scope_violation_event(
      handle, std::move(attempted), *report, request.tenant_id, request.execution_id);
  // Publishing comes after the invalidation, so the handle is already closed when the event goes
  // out.
  publisher.publish(event);

  // The denial wraps the joined message, e.g. "scope_attenuation_violation (granted scope missing
  // canonical deadline)".
  return RunHandleDenial{"scope_attenuation_violation (" + report->message + ")",
                         report->violations, true};
}

}  // namespace qv::engine::subagent
