/*
 * Compares and combines delegation scopes for the chain checks. `is_delegation_scope_subset` tests
 * a child against its parent field by field and returns false at the first rule that fails,
 * logging it at debug level. `intersect_delegation_scopes` builds what two scopes both grant, and
 * the chain check folds it over the links to get the effective scope. Both rely on the same
 * helpers: membership by exact comparison, `unrestricted` for an empty list or one holding "*",
 * and `covers` for resource wildcards. The debug renderers produce the text used in the log
 * fields.
 */
#include "engine/auth/delegation/scope.h"

#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "engine/text_util.h"

namespace qv::engine::delegation {

namespace {

constexpr std::string_view kScopeTarget = "qv_apdp::auth::delegation::scope";

// Linear scan with exact byte comparison, so checking every entry of one list against another
// costs lengths multiplied.
bool holds_text(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

bool holds_category(const std::vector<IntentCategory>& list, const IntentCategory& c) {
  for (const auto& e : list) {
    if (e == c) return true;
  }
  return false;
}

// A "*" anywhere in the list makes the whole list unrestricted.
bool unrestricted(const std::vector<std::string>& list) {
  return list.empty() || holds_text(list, "*");
}

bool ends_with_wildcard(std::string_view s) {
  // Only a "::*" suffix counts here; a bare "*" is handled by `unrestricted` instead.
  return s.ends_with("::*");
}

// A parent entry ending in "::*" covers every text that begins with the entry less its "*".
bool covers(std::string_view parent_entry, std::string_view child_entry) {
  // For example, parent "db::*" yields the prefix "db::", so it covers "db::users", "db::" and
  // "db::*", but not "db".
  return ends_with_wildcard(parent_entry) &&
         child_entry.starts_with(parent_entry.substr(0, parent_entry.size() - 1));
}

// Builds one field list with "message" first and the caller's fields after it.
void log_rule(std::string_view message, std::initializer_list<log::Field> fields) {
  std::vector<log::Field> all;
  all.reserve(fields.size() + 1);
  all.emplace_back("message", log::DebugText{message});
  all.insert(all.end(), fields.begin(), fields.end());
  log::event(log::Level::Debug, kScopeTarget, std::span<const log::Field>(all));
}

// Renders as "Some(3)" or "None".
std::string debug_optional_u32(const std::optional<uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

std::string debug_optional_time(const std::optional<UtcTime>& t) {
  return t ? "Some(" + rfc3339(*t, UtcSuffix::Z) + ")" : "None";
}

}  // namespace

std::string debug_delegation_scope(const DelegationScope& s) {
  std::string out = "DelegationScope { allowed_actions: ";
  out += quoted_list(s.allowed_actions);
  out += ", allowed_resources: ";
  out += quoted_list(s.allowed_resources);
  out += ", allowed_intents: ";
  out += debug_intent_categories(s.allowed_intents);
  out += ", max_actions: ";
  out += debug_optional_u32(s.max_actions);
  out += ", valid_until: ";
  out += debug_optional_time(s.valid_until);
  out += " }";
  return out;
}

std::string debug_optional_delegation_scope(const std::optional<DelegationScope>& scope) {
  if (!scope) return "None";
  return "Some(" + debug_delegation_scope(*scope) + ")";
}

bool is_delegation_scope_subset(const DelegationScope& child, const DelegationScope& parent) {
  // Rules 1 to 3 apply under a restricting parent list. An empty child list restricts nothing, so
  // it lies within the parent only when the parent restricts nothing either; letting it pass would
  // let a later hop name entries its grantor never held.
  if (!unrestricted(parent.allowed_actions)) {
    // `ok` starts false for an empty child list. Actions have no wildcards, so a child ["*"] under
    // a parent ["read"] fails.
    bool ok = !child.allowed_actions.empty();
    for (const auto& a : child.allowed_actions) ok = ok && holds_text(parent.allowed_actions, a);
    if (!ok) {
      if (log::level_enabled(log::Level::Debug)) {
        const std::string c = quoted_list(child.allowed_actions);
        const std::string p = quoted_list(parent.allowed_actions);
        log_rule("Child actions not subset of parent",
                 {{"child_actions", log::DebugText{c}}, {"parent_actions", log::DebugText{p}}});
      }
      return false;
    }
  }

  // A child entry passes if it equals a parent entry or is covered by a parent wildcard. Under
  // parent ["files::*"], both "files::a" and "files::*" pass.
  if (!unrestricted(parent.allowed_resources)) {
    bool ok = !child.allowed_resources.empty();
    for (const auto& r : child.allowed_resources) {
      bool covered = false;
      for (const auto& p : parent.allowed_resources) covered = covered || p == r || covers(p, r);
      ok = ok && covered;
    }
    if (!ok) {
      if (log::level_enabled(log::Level::Debug)) {
        const std::string c = quoted_list(child.allowed_resources);
        const std::string p = quoted_list(parent.allowed_resources);
        log_rule("Child resources not subset of parent",
                 {{"child_resources", log::DebugText{c}}, {"parent_resources", log::DebugText{p}}});
      }
      return false;
    }
  }

  // "*" has no special meaning for intents; only an empty parent list leaves them unrestricted.
  if (!parent.allowed_intents.empty()) {
    const IntentCategory* missing = nullptr;
    for (const auto& c : child.allowed_intents) {
      if (!holds_category(parent.allowed_intents, c)) {
        missing = &c;
        break;
      }
    }
    if (missing != nullptr || child.allowed_intents.empty()) {
      if (log::level_enabled(log::Level::Debug)) {
        // An empty child list names no single category; the field then carries "*".
        const std::string ci = missing ? fmt_intent_category(*missing) : std::string("*");
        const std::string pi = debug_intent_categories(parent.allowed_intents);
        log_rule("Child intent not in parent intents",
                 {{"child_intent", ci}, {"parent_intents", log::DebugText{pi}}});
      }
      return false;
    }
  }

  // The limit is compared only when both sides set it. A child without `max_actions` therefore
  // passes under any parent limit.
  if (child.max_actions && parent.max_actions && *child.max_actions > *parent.max_actions) {
    if (log::level_enabled(log::Level::Debug)) {
      log_rule("Child max_actions exceeds parent",
               {{"child_max", *child.max_actions}, {"parent_max", *parent.max_actions}});
    }
    return false;
  }

  // As with `max_actions`, the dates are compared only when both sides set one.
  if (child.valid_until && parent.valid_until && *child.valid_until > *parent.valid_until) {
    if (log::level_enabled(log::Level::Debug)) {
      const std::string c = format_utc_spaced(*child.valid_until);
      const std::string p = format_utc_spaced(*parent.valid_until);
      log_rule("Child valid_until exceeds parent",
               {{"child_until", log::DebugText{c}}, {"parent_until", log::DebugText{p}}});
    }
    return false;
  }
  return true;
}

DelegationScope intersect_delegation_scopes(const DelegationScope& a, const DelegationScope& b) {
  DelegationScope out;

  // An unrestricted side takes the other side's list verbatim, which may itself be empty or hold
  // "*".
  if (unrestricted(a.allowed_actions)) {
    out.allowed_actions = b.allowed_actions;
  } else if (unrestricted(b.allowed_actions)) {
    out.allowed_actions = a.allowed_actions;
  } else {
    // The result follows the order of `a`, and duplicates in `a` are kept.
    for (const auto& x : a.allowed_actions) {
      if (holds_text(b.allowed_actions, x)) out.allowed_actions.push_back(x);
    }
  }

  if (unrestricted(a.allowed_resources)) {
    out.allowed_resources = b.allowed_resources;
  } else if (unrestricted(b.allowed_resources)) {
    out.allowed_resources = a.allowed_resources;
  } else {
    // Every matching pair yields an entry, so repeated or nested entries multiply from hop to
    // hop (a few kilobytes of chain could demand billions of entries). Each text is kept once:
    // the set of resources granted is the same.
    std::unordered_set<std::string_view> kept;
    // The views point into the strings of `a` and `b`, which outlive this loop.
    auto keep = [&](const std::string& entry) {
      if (kept.insert(entry).second) out.allowed_resources.push_back(entry);
    };
    for (const auto& x : a.allowed_resources) {
      for (const auto& y : b.allowed_resources) {
        // For example, x "db::*" with y "db::users" keeps "db::users", and x "db::users" with y
        // "db::*" keeps "db::users" too; either way the narrower entry survives.
        if (x == y) {
          keep(x);
        } else if (covers(x, y)) {
          keep(y);
        } else if (covers(y, x)) {
          keep(x);
        }
      }
    }
  }

  // An empty intent list restricts nothing, so an empty side takes the other side's list;
  // keeping an empty result here would hand the later hop every intent.
  if (a.allowed_intents.empty()) {
    out.allowed_intents = clone_intent_categories(b.allowed_intents);
  } else if (b.allowed_intents.empty()) {
    out.allowed_intents = clone_intent_categories(a.allowed_intents);
  } else {
    for (const auto& c : a.allowed_intents) {
      if (holds_category(b.allowed_intents, c)) out.allowed_intents.push_back(c);
    }
  }

  if (a.max_actions && b.max_actions) {
    // For example, limits 10 and 4 give 4; a limit set on only one side carries over unchanged.
    out.max_actions = std::min(*a.max_actions, *b.max_actions);
  } else {
    out.max_actions = a.max_actions ? a.max_actions : b.max_actions;
  }

  if (a.valid_until && b.valid_until) {
    // The earlier of the two dates is kept.
    out.valid_until = *b.valid_until < *a.valid_until ? *b.valid_until : *a.valid_until;
  } else {
    out.valid_until = a.valid_until ? a.valid_until : b.valid_until;
  }
  return out;
}

}  // namespace qv::engine::delegation
