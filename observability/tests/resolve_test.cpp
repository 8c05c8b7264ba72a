/*
 * Tests resolve_log_config as a pure function of an injected variable lookup, along with
 * normalise, is_blank and process_env. The resolve helper turns a map into that lookup and can
 * record each name asked for, so the tests pin results and read order without touching the real
 * environment. The table cases fix the chosen stdout format, the exact warning text and order, and
 * the filter directives passed on. Every case also requires that no OTLP export survives
 * resolution. Only the last test sets a real variable, and it removes it again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "observability/observability.h"

namespace {

using qv::observability::normalise;
using qv::observability::resolve_log_config;
using qv::observability::ResolvedLogConfig;
using qv::observability::StdoutFormat;

// Expected warnings shared by several cases, compared as whole strings, so any change in wording
// fails the table.
const std::string kUnknownSinkFoo =
    "QV_LOG_SINKS: ignoring unknown sink 'foo' (valid: ecs, otel, both)";
const std::string kOtelNoEndpoint =
    "QV_LOG_SINKS requested 'otel' but OTEL_EXPORTER_OTLP_ENDPOINT is unset; OTLP sink disabled";
const std::string kNoSink = "no log sink resolved; forcing stdout to avoid losing logs";
const std::string kNoOtlp =
    "OTLP logs/traces requested but this build has no OTLP sink (compiled without the `otlp` "
    "feature); using the ECS stdout sink";

using Env = std::map<std::string, std::string>;

// A name missing from the map comes back as nullopt, meaning unset; a name mapped to an empty
// string still counts as set, which is why empty QV_TRACES behaves differently from a missing one.
// When reads is given, each name is recorded in the order it is asked for.
ResolvedLogConfig resolve(const Env& env, std::vector<std::string>* reads = nullptr) {
  return resolve_log_config([&](const char* name) -> std::optional<std::string> {
    if (reads) reads->push_back(name);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Cases that do not name directives expect "info", the default when neither filter variable
// supplies one.
TEST(ResolveLogConfig, Table) {
  const std::string ep = "http://collector:4317";
  struct Case {
    const char* name;
    Env env;
    StdoutFormat format;
    std::vector<std::string> warnings;
    std::string directives = "info";
  } cases[] = {
      {"nothing set", {}, StdoutFormat::EcsJson, {}},
      {"known, empty and unknown sink pieces",
       {{"QV_LOG_SINKS", " ECS , , Foo "}},
       StdoutFormat::EcsJson,
       {kUnknownSinkFoo}},
      {"none", {{"QV_LOG_SINKS", "none"}}, StdoutFormat::EcsJson, {kNoSink}},
      {"off does not clear stdout", {{"QV_LOG_SINKS", "stdout,off"}}, StdoutFormat::EcsJson, {}},
      {"only commas and blanks", {{"QV_LOG_SINKS", " , ,\t"}}, StdoutFormat::EcsJson, {}},
      {"otel without endpoint keeps the chosen format",
       {{"QV_LOG_SINKS", "otel"}, {"QV_LOG_FORMAT", "text"}},
       StdoutFormat::Text,
       {kOtelNoEndpoint}},
      {"otel with a blank endpoint",
       {{"QV_LOG_SINKS", "otel"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", " \u3000"}},
       StdoutFormat::EcsJson,
       {kOtelNoEndpoint}},
      {"otel with endpoint ignores the format",
       {{"QV_LOG_SINKS", "otel"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_LOG_FORMAT", "text"}},
       StdoutFormat::EcsJson,
       {kNoOtlp}},
      {"otel with endpoint never looks at an unknown format",
       {{"QV_LOG_SINKS", "otel"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_LOG_FORMAT", "yaml"}},
       StdoutFormat::EcsJson,
       {kNoOtlp}},
      {"both with endpoint keeps text",
       {{"QV_LOG_SINKS", "both"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_LOG_FORMAT", "text"}},
       StdoutFormat::Text,
       {kNoOtlp}},
      {"endpoint alone wants traces",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", ep}},
       StdoutFormat::EcsJson,
       {kNoOtlp}},
      {"endpoint with traces off",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_TRACES", " False "}},
       StdoutFormat::EcsJson,
       {}},
      {"empty QV_TRACES leaves traces on",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_TRACES", ""}},
       StdoutFormat::EcsJson,
       {kNoOtlp}},
      {"traces off without endpoint", {{"QV_TRACES", "0"}}, StdoutFormat::EcsJson, {}},
      {"pretty", {{"QV_LOG_FORMAT", " Pretty "}}, StdoutFormat::Text, {}},
      {"human", {{"QV_LOG_FORMAT", "HUMAN"}}, StdoutFormat::Text, {}},
      {"yaml",
       {{"QV_LOG_FORMAT", "yaml"}},
       StdoutFormat::EcsJson,
       {"QV_LOG_FORMAT: unknown value 'yaml', using json"}},
      {"empty format", {{"QV_LOG_FORMAT", ""}}, StdoutFormat::EcsJson, {}},
      {"blank format", {{"QV_LOG_FORMAT", " \t\u00a0"}}, StdoutFormat::EcsJson, {}},
      {"unknown values are shown normalised",
       {{"QV_LOG_SINKS", " ÉCRAN "}, {"QV_LOG_FORMAT", "\u2003YAML\u2003"}},
       StdoutFormat::EcsJson,
       {"QV_LOG_SINKS: ignoring unknown sink 'écran' (valid: ecs, otel, both)", kNoSink,
        "QV_LOG_FORMAT: unknown value 'yaml', using json"}},
      {"warning order",
       {{"QV_LOG_SINKS", "bogus,weird"},
        {"QV_LOG_FORMAT", "yaml"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}},
       StdoutFormat::EcsJson,
       {"QV_LOG_SINKS: ignoring unknown sink 'bogus' (valid: ecs, otel, both)",
        "QV_LOG_SINKS: ignoring unknown sink 'weird' (valid: ecs, otel, both)", kNoSink,
        "QV_LOG_FORMAT: unknown value 'yaml', using json", kNoOtlp}},
      {"blank filter variable hides LOG_LEVEL",
       {{"QV_LOG", "   "}, {"LOG_LEVEL", "debug"}},
       StdoutFormat::EcsJson,
       {},
       "info"},
      {"LOG_LEVEL when the filter variable is unset",
       {{"LOG_LEVEL", "debug"}},
       StdoutFormat::EcsJson,
       {},
       "debug"},
      {"filter variable first, untrimmed",
       {{"QV_LOG", " warn,x=trace"}, {"LOG_LEVEL", "debug"}},
       StdoutFormat::EcsJson,
       {},
       " warn,x=trace"},
      {"bad directives are passed on unparsed",
       {{"LOG_LEVEL", "info,foo=loud"}},
       StdoutFormat::EcsJson,
       {},
       "info,foo=loud"},
  };
  // The warning order case traces the order: the pieces bogus and weird each give an unknown-sink
  // warning, no sink is left so the forced-stdout warning follows, then the yaml format warning,
  // then the endpoint's no-OTLP warning. Sink warnings therefore come first, format next, OTLP
  // last. A string of only commas and blanks gives no warning at all, while none gives the
  // forced-stdout one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedLogConfig r = resolve(c.env);
    // A set endpoint with sinks=otel forces EcsJson even over an unknown format, but both keeps
    // Text. Otel without a usable endpoint keeps whatever format was chosen.
    EXPECT_EQ(r.stdout, c.format);
    EXPECT_EQ(r.warnings, c.warnings);
    // Directives are passed on unparsed and untrimmed, for example " warn,x=trace" with its
    // leading blank. A blank QV_LOG still wins over LOG_LEVEL and yields the default "info".
    EXPECT_EQ(r.filter_directives, c.directives);
    // Nothing is exported, so every OTLP wish is gone once resolved.
    EXPECT_FALSE(r.otlp_logs);
    EXPECT_FALSE(r.otlp_traces);
    EXPECT_FALSE(r.otlp_endpoint.has_value());
  }
}

// LOG_LEVEL is read only when QV_LOG is unset. Otherwise the five or six names are asked for in a
// fixed order, once each.
TEST(ResolveLogConfig, ReadsTheEnvironmentInOrder) {
  std::vector<std::string> reads;
  resolve({{"QV_LOG", "warn"}}, &reads);
  EXPECT_EQ(reads,
            (std::vector<std::string>{"QV_LOG_SINKS", "QV_LOG_FORMAT",
                                      "OTEL_EXPORTER_OTLP_ENDPOINT", "QV_LOG", "QV_TRACES"}));
  reads.clear();
  resolve({}, &reads);
  EXPECT_EQ(reads, (std::vector<std::string>{"QV_LOG_SINKS", "QV_LOG_FORMAT",
                                             "OTEL_EXPORTER_OTLP_ENDPOINT", "QV_LOG", "LOG_LEVEL",
                                             "QV_TRACES"}));
}

// normalise trims Unicode White_Space at both ends and applies full lower-casing, which may change
// the length. is_blank is expected to be true exactly for the inputs whose normalised form is
// empty.
TEST(Normalise, TrimsUnicodeWhiteSpaceAndLowerCases) {
  struct Case {
    std::string in, out;
    bool blank;
  } cases[] = {
      {"", "", true},
      {" \t\n\v\f\r", "", true},
      {"\u00a0\u1680\u2000\u2028\u2029\u202f\u205f\u3000\u0085", "", true},
      {"\u200b", "\u200b", false},  // zero width space is not White_Space
      {"  Stdout\u3000", "stdout", false},
      {"ÀÉÎ", "àéî", false},
      {"İ", "i\u0307", false},  // full lower-casing: one letter becomes two code points
      {"ΣΑΣ", "σας", false},    // final sigma
      {"a b", "a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise(c.in), c.out);
    EXPECT_EQ(qv::text::is_blank(c.in), c.blank);
  }
}

// process_env returns a valid UTF-8 value unchanged, and an empty value counts as set. A value
// that is not valid UTF-8 reads as unset, the same as a missing variable.
TEST(ProcessEnv, InvalidUtf8CountsAsUnset) {
  struct Case {
    const char* value;
    bool set;
  } cases[] = {{"plain", true},       {"", true},
               {"caf\xc3\xa9", true}, {"\xff", false},
               {"caf\xc3", false},    {"\xed\xa0\x80", false},
               {"\xc0\xaf", false},   {"\xf4\x90\x80\x80", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same variable is overwritten for each case, so the cases do not depend on one another.
    ASSERT_EQ(setenv("QV_OBS_TEST_VALUE", c.value, 1), 0);
    const auto got = qv::observability::process_env("QV_OBS_TEST_VALUE");
    EXPECT_EQ(got.has_value(), c.set);
    if (c.set) {
      EXPECT_EQ(*got, c.value);
    }
  }
  // Removing the variable at the end leaves the process environment as it was and checks the plain
  // unset path.
  unsetenv("QV_OBS_TEST_VALUE");
  EXPECT_FALSE(qv::observability::process_env("QV_OBS_TEST_VALUE").has_value());
}

}  // namespace
