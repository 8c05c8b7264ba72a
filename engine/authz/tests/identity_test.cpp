/*
 * Checks, table by table, the helpers that read identities out of request texts: agent ids in
 * Cedar principals, action names, tenant ids in context JSON and UUID texts, the approval
 * fingerprint and the agent id put on events. Each loop streams the input into a failed
 * expectation, so a mismatch names its row.
 */
#include "engine/authz/identity.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/policy/entities.h"

namespace qv::engine::authz {
namespace {

// Each row is also checked against policy::split_entity_ref with User as the default type. The
// type must come back as Agent exactly when parse_agent_id yields an id, which keeps the trust
// gate and the policy engine reading the same agent. Lowercase "agent", a namespaced Ns::Agent and
// an untyped "a1" are therefore never agents.
TEST(ParseAgentIdTest, ReadsThePrincipalAsCedarDoes) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> id;
  };
  // The agent id is the id the policy engine builds the Cedar principal with.
  const Case cases[] = {
      {"Agent::\"a1\"", "a1"},
      {"Agent::\"\"", ""},
      {"Agent::\"", ""},
      {"Agent::", ""},
      {"Agent::a1", "a1"},
      {"Agent::\"\"bad\"\"", "bad"},
      {"Agent::\"a\"b\"", "a\"b"},
      {"Agent::\"a::b\"", "a::b"},
      {"agent::\"a1\"", std::nullopt},
      {"User::\"alice\"", std::nullopt},
      {"Ns::Agent::\"x\"", std::nullopt},
      {"a1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agent_id(c.text), c.id) << c.text;
    const auto [type, id] = policy::split_entity_ref(c.text, "User");
    if (c.id) {
      EXPECT_EQ(id, *c.id) << c.text;
    }
    EXPECT_EQ(type == "Agent", c.id.has_value()) << c.text;
  }
}

// Only a complete quoted Action::"name" is stripped. An unterminated quote or an unquoted name
// comes back exactly as given.
TEST(StripActionEntityTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Action::\"read\"", "read"}, {"Action::\"\"", ""},
      {"Action::\"", "Action::\""}, {"Action::read", "Action::read"},
      {"read_file", "read_file"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(strip_action_entity(text), name) << text;
}

// context_tenant_id hands back the raw tenant_id value of any JSON type, or null when the key is
// absent. context_tenant_text yields only a string value, and nothing for a number or a non-object
// context such as an array.
TEST(ContextTenantTest, OnlyStringsAreTenantTexts) {
  EXPECT_EQ(context_tenant_id(boost::json::parse(R"({"a":1})")), nullptr);
  const auto numeric = boost::json::parse(R"({"tenant_id":7})");
  ASSERT_NE(context_tenant_id(numeric), nullptr);
  EXPECT_TRUE(context_tenant_id(numeric)->is_number());
  EXPECT_FALSE(context_tenant_text(numeric));
  EXPECT_EQ(context_tenant_text(boost::json::parse(R"({"tenant_id":"t"})")),
            std::optional<std::string_view>("t"));
  EXPECT_FALSE(context_tenant_text(boost::json::parse("[1]")));
}

// Hyphenated, upper-case, brace-wrapped, urn:uuid:-prefixed and hyphen-free spellings all parse to
// the same bytes, and surrounding whitespace is ignored. Only lowercase "default" maps to the
// default tenant, even padded with a non-breaking space. Rejected inputs: another case of
// "default", blanks, a short text, a wrong separator, an unmatched brace and a non-hex digit.
TEST(ParseTenantIdTest, Table) {
  const UuidBytes u = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                       0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  struct Case {
    std::string_view text;
    std::optional<UuidBytes> tenant;
  };
  const Case cases[] = {
      {"12345678-9abc-def0-1234-56789abcdef0", u},
      {"  12345678-9ABC-DEF0-1234-56789ABCDEF0\n", u},
      {"123456789abcdef0123456789abcdef0", u},
      {"{12345678-9abc-def0-1234-56789abcdef0}", u},
      {"urn:uuid:12345678-9abc-def0-1234-56789abcdef0", u},
      {"default", kDefaultTenantId},
      {"\u00a0default ", kDefaultTenantId},
      {"Default", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12345678-9abc-def0-1234-56789abcdef", std::nullopt},
      {"12345678_9abc-def0-1234-56789abcdef0", std::nullopt},
      {"{12345678-9abc-def0-1234-56789abcdef0", std::nullopt},
      {"g2345678-9abc-def0-1234-56789abcdef0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tenant_id(c.text), c.tenant) << c.text;
  // The default tenant has a fixed UUID text, which is what the "default" rows above resolve to.
  EXPECT_EQ(uuid_text(kDefaultTenantId), "00000000-0000-0000-0000-000000000001");
}

TEST(RequestFingerprintTest, LengthPrefixedSha256) {
  // Five empty fields: the digest of 40 zero bytes.
  EXPECT_EQ(request_fingerprint("", "", "", std::nullopt, std::nullopt),
            "2c34ce1df23b838c5abf2a7f6437cca3d3067ed509ff25f11df6b11b582b51eb");
  EXPECT_EQ(request_fingerprint("Agent::\"a\"", "read", "Doc::\"d\"", "obj", "tenant"),
            "ddbda49224825e640931def258f3b6925d9ed990f0802d3c0aaf3ace96c31bad");
  // The result is 64 lowercase hex characters, the text form of a SHA-256 digest.
  const std::string base = request_fingerprint("ab", "", "r", "o", "t");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // ("ab","") and ("a","b") would concatenate to the same text. Their different fingerprints show
  // that each field carries its own length prefix.
  EXPECT_NE(base, request_fingerprint("a", "b", "r", "o", "t"));
  // An absent objective or tenant hashes the same as an empty one. A value moved from the
  // objective slot to the tenant slot changes the fingerprint.
  EXPECT_EQ(request_fingerprint("p", "a", "r", std::nullopt, std::nullopt),
            request_fingerprint("p", "a", "r", "", ""));
  EXPECT_NE(request_fingerprint("p", "a", "r", "o", std::nullopt),
            request_fingerprint("p", "a", "r", std::nullopt, "o"));
}

// Any Type::"id" form gives its id and unprefixed text passes through unchanged. With embedded
// quotes the id ends at the first closing quote: Agent::"x::"y" gives x. That is unlike
// parse_agent_id, which kept a"b whole.
TEST(EventAgentIdTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Agent::\"a1\"", "a1"},
      {"User::\"alice\"", "alice"},
      {"plain", "plain"},
      {"Agent::\"\"", ""},
      {"Agent::\"x::\"y\"", "x"},
      {"Agent::\"a\"\"\"", "a"},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(event_agent_id(text), id) << text;
}

}  // namespace
}  // namespace qv::engine::authz
