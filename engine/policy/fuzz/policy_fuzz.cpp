// Policy analysis and entity building over arbitrary texts and contexts: neither may crash,
// and their documented invariants must hold whatever the input.
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "engine/policy/analysis.h"
#include "engine/policy/entities.h"

namespace {

// Aborting is how a broken invariant shows up as a crash that the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::engine::policy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input is split in three: a policy text, an entity type, a JSON context.
  const std::size_t a = input.find('\x01');
  // With no '\x01' the whole input is the policy text and the type and context are empty; for
  // "p\x01T\x01{}" they are "p", "T" and "{}".
  const std::string_view code = input.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : input.substr(a + 1);
  const std::size_t b = rest.find('\x01');
  const std::string_view type = rest.substr(0, b);
  const std::string_view context_text =
      b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  // The type text also serves as the policy id and the parsed context as its metadata, so the
  // analysis sees all three parts.
  qv::engine::Policy policy;
  policy.id = std::string(type);
  policy.code = std::string(code);
  boost::system::error_code ec;
  boost::json::value context = boost::json::parse(context_text, ec);
  // Text that fails to parse, including empty text, becomes a null context.
  if (ec) context = nullptr;
  policy.metadata = context;

  const PolicyAnalysis analysis = analyze_policy(policy);
  check(analysis.priority >= 1 && analysis.priority <= kPolicyPriorityMax);
  check(analysis.action_type == "Action");
  check(std::is_sorted(analysis.intent_categories.begin(), analysis.intent_categories.end()));
  check(std::adjacent_find(analysis.intent_requirements.begin(),
                           analysis.intent_requirements.end()) ==
        analysis.intent_requirements.end());
  check(!analysis.attenuation_target ||
        analysis.enforcement_effect == EnforcementEffect::Attenuate);
  for (const auto* refs :
       {&analysis.principal_refs, &analysis.action_refs, &analysis.resource_refs}) {
    // Each scope reference must be a nonempty piece of the policy text itself.
    for (const std::string& r : *refs) check(!r.empty() && code.find(r) != std::string_view::npos);
  }
  if (auto tools = parse_tool_list(code)) check(!tools->empty());

  auto [ref_type, ref_id] = split_entity_ref(code, "User");
  // The id is either the whole text or a part of it with quotes stripped, so it can never be
  // longer.
  check(ref_id.size() <= code.size());
  (void)refs_match_entity(ref_id, analysis.principal_refs);

  auto entity = build_entity(ref_id, type, context);
  if (entity) {
    // A successful build must keep the given id and type exactly and add no parents.
    check(entity->uid().id() == ref_id && entity->uid().type() == type &&
          entity->parents().empty());
  }
  return 0;
}
