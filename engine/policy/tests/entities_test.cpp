// Entity references, the scope test, and the Cedar entities built from a request context.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/json/entity_json.h"
#include "engine/policy/entities.h"
#include "engine/policy/policy_engine.h"
#include "engine/policy/tests/test_util.h"

namespace qv::engine::policy {
namespace {

using testing::json;
using testing::render;
using Strings = std::vector<std::string>;

// Each case splits its text with "User" as the default type. The expected pairs show how: a text
// without "::" becomes the whole id, unchanged and with its quotes kept. Otherwise the type is
// everything before the first "::". The id is the rest with every quote character trimmed from
// each end on its own, so `""alice""` gives `alice`, while `Agent::"x"` loses only its trailing
// quote.
TEST(SplitEntityRef, CutsAtTheFirstSeparatorAndStripsOuterQuotes) {
  struct Case {
    std::string text;
    std::string type;
    std::string id;
  };
  // The cases for `User:: "alice"` and `Ns::Agent::"x"` show the trim: a leading space or letter
  // stops the leading quote from being stripped, but the trailing one still goes. Inner quotes and
  // backslashes stay as written.
  const Case cases[] = {
      {R"(User::"alice")", "User", "alice"},
      {"User::alice", "User", "alice"},
      {"alice", "User", "alice"},
      {R"("alice")", "User", R"("alice")"},
      {R"(Agent::"a::b")", "Agent", "a::b"},
      {R"(Ns::Agent::"x")", "Ns", R"(Agent::"x)"},
      {R"(User::""alice"")", "User", "alice"},
      {R"(User:: "alice")", "User", R"( "alice)"},
      {"User::", "User", ""},
      {R"(::"x")", "", "x"},
      {"", "User", ""},
      {"::", "", ""},
      {R"(Tool::"a\"b")", "Tool", R"(a\"b)"},  // nothing is unescaped
  };
  // SCOPED_TRACE names the failing input, since every case runs through the same expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_entity_ref(c.text, "User"), std::make_pair(c.type, c.id));
  }
  // The default type comes from the caller: a bare action name takes "Action" here, just as a bare
  // principal took "User" above.
  EXPECT_EQ(split_entity_ref("read_file", "Action"),
            std::make_pair(std::string("Action"), std::string("read_file")));
}

// An empty list admits every id, the empty id included. When the list has several references, one
// admitting reference is enough, as the `User::"bob"` plus `principal.level` case shows.
TEST(RefsMatchEntity, AdmitsByTypedIdAttributePathOrMembership) {
  struct Case {
    Strings refs;
    std::string id;
    bool admits;
  };
  // A typed reference admits by exact, case-sensitive id comparison, and only for the types User,
  // Group and Role. Agent, lowercase user and a three-piece text whose type comes out as "Ns" do
  // not admit. Any reference containing a dot admits every id, even inside quotes, as
  // `User::"a.b"` shows. `User::""` admits only the empty id.
  const Case cases[] = {
      {{}, "anyone", true},
      {{}, "", true},
      {{R"(User::"alice")"}, "alice", true},
      {{R"(User::"alice")"}, "Alice", false},
      {{R"(User::"alice")"}, "bob", false},
      {{R"(User::"alice")"}, R"(User::"alice")", false},  // compares the id, not the text
      {{"User::alice"}, "alice", true},
      {{R"(Group::"ops")"}, "ops", true},
      {{R"(Role::"ops")"}, "ops", true},
      {{R"(Agent::"alice")"}, "alice", false},
      {{R"(user::"alice")"}, "alice", false},
      {{R"(Ns::User::"alice")"}, "alice", false},  // three pieces
      {{"User:::alice"}, ":alice", true},          // three colons cut once
      {{"principal.department"}, "x", true},
      {{R"(User::"bob")", "principal.level"}, "x", true},
      {{R"(User::"a.b")"}, "anyone", true},
      {{R"(User::"")"}, "", true},
      {{R"(User::"")"}, "x", false},
      {{"principal in Group"}, "x", true},
      {{"principal==Agent::\"x\""}, "x", false},
  };
  // The trace prints the whole reference list with the id, so a failing case can be told apart
  // from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.refs) + " / " + c.id);
    EXPECT_EQ(refs_match_entity(c.id, c.refs), c.admits);
  }
}

// Each case builds the attribute record for one entity type and id from a context. It renders the
// record as `key=value` pairs, sorted by key and joined with "; ". A context that is not an
// object, or a value of the wrong JSON kind, leaves the default in place. The defaults cover a
// float, a numeric string, an integer past the int64 range and exponent notation for trust_level.
// Types without a row of their own take only a string tenant_id.
TEST(EntityAttributesFromContext, PerTypeRowsWithDefaults) {
  struct Case {
    const char* type;
    const char* id;
    const char* context;
    std::string attributes;
  };
  // The defaults an Agent gets from nothing: empty tool and capability sets, "Constrained"
  // authority, trust level 1 and a name taken from the id ("a1").
  const std::string agent_defaults =
      R"(allowed_tools=[]; authority_class="Constrained"; capabilities=[]; name="a1"; trust_level=1)";
  // The full Agent case shows what is kept and what falls back. Capabilities keep only their
  // string elements without repeats, so `["x","y",3,null,"x"]` becomes `["x","y"]`. A string
  // allowed_tools falls back to the empty set. A negative trust level and INT64_MAX tokens are
  // kept. For Connect the id is cut at its last colon, so `[::1]:8080` gives host `[::1]` and port
  // 8080. The port takes an optional '+', a '-' sign and digits only; anything else, including
  // overflow, gives 0. An integer connect_port replaces the port from the id.
  const Case cases[] = {
      {"Agent", "a1", "{}", agent_defaults},
      {"Agent", "a1", "null", agent_defaults},
      {"Agent", "a1", "[1, 2]", agent_defaults},
      {"Agent", "a1", R"({"trust_level": 3.0, "authority_class": 5})", agent_defaults},
      {"Agent", "a1", R"({"trust_level": "3"})", agent_defaults},
      {"Agent", "a1", R"({"trust_level": 9223372036854775808})", agent_defaults},
      {"Agent", "a1", R"({"trust_level": 1e3})", agent_defaults},
      {"Agent", "a1",
       R"({"agent_name": "n", "provider": "p", "model": "m", "trust_level": -2, "owner": "o",
           "tenant_id": "t", "authority_class": "Delegated", "max_tokens": 9223372036854775807,
           "capabilities": ["x", "y", 3, null, "x"], "allowed_tools": "read"})",
       R"(allowed_tools=[]; authority_class="Delegated"; capabilities=["x", "y"]; )"
       R"(max_tokens=9223372036854775807; model="m"; name="n"; owner="o"; provider="p"; )"
       R"(tenant_id="t"; trust_level=-2)"},
      {"Tool", "t", "{}", R"(name="t"; requires_approval=false; risk_level=1)"},
      {"Tool", "t", R"({"requires_approval": "true", "risk_level": 1.5})",
       R"(name="t"; requires_approval=false; risk_level=1)"},
      {"Tool", "t",
       R"({"tool_name": "n", "tool_description": "d", "tool_category": "c", "risk_level": 4,
           "requires_approval": true, "tenant_id": "t"})",
       R"(category="c"; description="d"; name="n"; requires_approval=true; risk_level=4; tenant_id="t")"},
      {"Bot", "b", "{}", R"(name="b")"},
      {"Service", "s", R"({"trust_level": 3.0})", R"(name="s")"},
      {"Bot", "b", R"({"trust_level": -2, "name": "n", "owner": "o", "tenant_id": "t"})",
       R"(name="n"; owner="o"; tenant_id="t"; trust_level=-2)"},
      {"User", "u", "{}", ""},
      {"User", "u", R"({"email": "e", "department": "d", "tenant_id": "t", "role": "r"})",
       R"(department="d"; email="e"; tenant_id="t")"},
      {"API", "a", "{}", ""},
      {"API", "a", R"({"api_name": "n", "api_version": "v", "rate_limit": 5, "tenant_id": "t"})",
       R"(name="n"; rate_limit=5; tenant_id="t"; version="v")"},
      {"Model", "m", "{}", ""},
      {"Model", "m", R"({"model_name": "n", "model_provider": "p", "model_max_tokens": 7})",
       R"(max_tokens=7; name="n"; provider="p")"},
      {"Document", "d", "{}", ""},
      {"File", "f",
       R"({"resource_name": "n", "resource_owner": "o", "tenant_id": "t", "classification": "c"})",
       R"(classification="c"; name="n"; owner="o"; tenant_id="t")"},
      {"Conversation", "c", "{}", ""},
      {"Memory", "m", R"({"conversation_owner": "o", "tenant_id": "t", "owner": "x"})",
       R"(owner="o"; tenant_id="t")"},
      {"Connect", "example.com:443", "{}", R"(host="example.com"; port=443)"},
      {"Connect", "[::1]:8080", "{}", R"(host="[::1]"; port=8080)"},
      {"Connect", "nohost", "{}", R"(host="unknown"; port=0)"},
      {"Connect", ":80", "{}", R"(host=""; port=80)"},
      {"Connect", "h:abc", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:+80", "{}", R"(host="h"; port=80)"},
      {"Connect", "h:-1", "{}", R"(host="h"; port=-1)"},
      {"Connect", "h: 80", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:+", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:+-1", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:9223372036854775808", "{}", R"(host="h"; port=0)"},
      {"Connect", "h:-9223372036854775808", "{}", R"(host="h"; port=-9223372036854775808)"},
      {"Connect", "h:80", R"({"connect_port": 443})", R"(host="h"; port=443)"},
      {"Connect", "h:80", R"({"connect_port": "443"})", R"(host="h"; port=80)"},
      {"Connect", "h:80",
       R"({"connect_host": "x", "connect_scheme": "https", "connect_resolved_ip": "10.0.0.1",
           "connect_is_ip_literal": false})",
       R"(host="x"; is_ip_literal=false; port=80; resolved_ip="10.0.0.1"; scheme="https")"},
      {"agent", "a", R"({"tenant_id": "t", "agent_name": "n"})", R"(tenant_id="t")"},
      {"Ns::Agent", "a", R"({"tenant_id": "t"})", R"(tenant_id="t")"},
      {"Resource", "r", R"({"tenant_id": 5})", ""},
      {"Group", "g", R"({"tenant_id": "t"})", R"(tenant_id="t")"},
  };
  // A type text that names no known row, such as "agent" or "Ns::Agent", falls through to the
  // tenant_id-only row. Memory reads its owner from conversation_owner and ignores "owner".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.id + " " + c.context);
    // `json` parses the text, so "null" and "[1, 2]" reach the function as JSON null and as an
    // array.
    EXPECT_EQ(render(entity_attributes_from_context(c.type, c.id, json(c.context))), c.attributes);
  }
}

// Unlike the entity rows, which drop the repeated capability, this function keeps duplicates. It
// keeps only the string elements, in their original order; numbers, null and the nested array are
// skipped.
TEST(JsonStringsToCedarSet, KeepsStringsInOrderAndSkipsTheRest) {
  const auto values =
      json_strings_to_cedar_set(json(R"(["b", 1, "a", null, "b", ["c"]])").as_array());
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], cedar::Value("b"));
  EXPECT_EQ(values[1], cedar::Value("a"));
  EXPECT_EQ(values[2], cedar::Value("b"));
  // With no string element the result is empty rather than an error.
  EXPECT_TRUE(json_strings_to_cedar_set(json("[1, true]").as_array()).empty());
}

// The uid keeps the full namespaced type and the id text unchanged, even one containing "://". The
// entity never has parents.
TEST(BuildEntity, MakesAParentlessEntityOfTheParsedType) {
  auto built = build_entity("mcp://fs/read", "Ns::Tool", json(R"({"tool_name": "read"})"));
  ASSERT_TRUE(built) << built.error().message();
  const cedar::Entity& e = *built;
  EXPECT_EQ(e.uid(), cedar::EntityUID("Ns::Tool", "mcp://fs/read"));
  EXPECT_TRUE(e.parents().empty());
  // The context has a tool_name, yet the rendered record is empty. So "Ns::Tool" does not pick the
  // Tool row that would have produced `name="read"`.
  EXPECT_EQ(render(e.attrs()), "");  // a namespaced type takes the last group: no tenant_id given
}

// Each text is refused as an entity type: empty, containing a space, with an empty segment at
// either end, a reserved word as the whole type or as a segment, a quote, and non-ASCII bytes.
TEST(BuildEntity, RejectsTextsThatAreNoEntityTypeName) {
  for (const char* type :
       {"", "Bad Type", "Agent::", "::Agent", "if", "Ns::in", "Agent\"", "Ag\xc3\xa9nt"}) {
    SCOPED_TRACE(type);
    auto built = build_entity("x", type, json("{}"));
    ASSERT_FALSE(built);
    const ApdpError& e = built.error();
    EXPECT_EQ(e.kind(), ApdpErrorKind::CedarEntityCreation);
    const std::string prefix =
        std::string("Cedar entity creation error: Invalid entity type '") + type + "': ";
    EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
    EXPECT_GT(e.message().size(), prefix.size());
  }
}

// build_entity itself succeeds for every type listed here. Only putting the entity through
// cedar::make_entities with the engine's schema refuses Bot, Service and Intent as undeclared.
TEST(BuildEntity, BotPrincipalFailsTheSchemaCheckWhileAnAgentPasses) {
  auto engine = PolicyEngine::create();
  ASSERT_TRUE(engine.has_value());
  const cedar::Schema* schema = engine.value().schema.get();
  // The lambda reports whether a single parameterless entity of the given type passes the schema;
  // it uses "p1" as the id and an empty context.
  auto check = [&](const char* type) {
    auto built = build_entity("p1", type, json("{}"));
    EXPECT_TRUE(built);
    std::vector<cedar::Entity> list{built.value()};
    return static_cast<bool>(cedar::make_entities(std::move(list), schema));
  };
  EXPECT_FALSE(check("Bot"));
  EXPECT_FALSE(check("Service"));
  EXPECT_FALSE(check("Intent"));
  EXPECT_TRUE(check("Agent"));
  EXPECT_TRUE(check("Tool"));
  EXPECT_TRUE(check("Connect"));
}

}  // namespace
}  // namespace qv::engine::policy
