#include "observability/ecs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qv::log::Bytes;
using qv::log::DebugText;
using qv::log::ErrorText;
using qv::log::Event;
using qv::log::Field;
using qv::log::Level;
using qv::observability::EcsFieldVisitor;
using qv::observability::EcsJsonFormatter;
using qv::observability::format_ecs_event;

// 2023-11-14T22:13:20.987654321Z
constexpr qv::UtcTime kNow{1700000000, 987'654'321};
constexpr std::string_view kStamp = R"({"@timestamp":"2023-11-14T22:13:20.987Z",)";

constexpr uint8_t kBytes[] = {0, 171, 255};

EcsJsonFormatter service() {
  return EcsJsonFormatter{"quorvane-mcp", "0.1.0", {}, {}, {}};
}

std::string line(const EcsJsonFormatter& f, Level level, std::string_view target,
                 std::vector<Field> fields) {
  std::string out;
  EXPECT_TRUE(format_ecs_event(f, Event{level, target, fields}, kNow, out));
  return out;
}

// Lines whose label names repeat are built through the visitor's object; every other line is
// written straight from the fields. Both must give the same bytes: the line of `fields` is
// compared with the one that two repeated labels push onto the visitor, those labels taken out.
std::string line_both_ways(const EcsJsonFormatter& f, Level level, std::string_view target,
                           std::vector<Field> fields) {
  const std::string direct = line(f, level, target, fields);
  fields.emplace_back("zz_repeat", 1);
  fields.emplace_back("zz_repeat", 2);
  std::string general = line(f, level, target, fields);
  for (const std::string_view extra : {R"(,"labels":{"zz_repeat":2})", R"(,"zz_repeat":2)"}) {
    if (const size_t at = general.find(extra); at != std::string::npos) {
      general.erase(at, extra.size());
      break;
    }
  }
  EXPECT_EQ(direct, general);
  return direct;
}

// The part of a line after the time stamp member.
std::string body(const std::string& l) {
  EXPECT_TRUE(l.starts_with(kStamp)) << l;
  return l.substr(std::min(l.size(), kStamp.size()));
}

TEST(EcsLine, SetUpInfoEventLine) {
  const std::string out = line(service(), Level::Info, "qv_observability",
                               {{"message", DebugText{"observability initialized"}},
                                {"event_category", "lifecycle"},
                                {"service", "quorvane-mcp"},
                                {"version", "0.1.0"},
                                {"stdout", DebugText{"EcsJson"}},
                                {"otlp_logs", false},
                                {"otlp_traces", false}});
  EXPECT_EQ(
      out,
      std::string(kStamp) +
          R"("log":{"level":"INFO","logger":"qv_observability"},"message":"observability initialized","service":{"name":"quorvane-mcp","version":"0.1.0"},"event":{"category":["lifecycle"]},"labels":{"service":"quorvane-mcp","version":"0.1.0","stdout":"EcsJson","otlp_logs":false,"otlp_traces":false},"ecs":{"version":"8.11"}})"
          "\n");
}

TEST(EcsLine, FieldsGoToTheirPlaces) {
  const std::string tail = R"(,"ecs":{"version":"8.11"}})";
  const std::string svc = R"("service":{"name":"quorvane-mcp","version":"0.1.0"})";
  const std::string head = R"("log":{"level":"WARN","logger":"t"},)";
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string expected;  // after the time stamp, without the ecs member and line feed
  } cases[] = {
      {"no message", {}, head + R"("message":"",)" + svc},
      {"message only", {{"message", DebugText{"hi"}}}, head + R"("message":"hi",)" + svc},
      {"set-up warning",
       {{"message", DebugText{"w"}}, {"event_category", "config"}},
       head + R"("message":"w",)" + svc + R"(,"event":{"category":["config"]})"},
      {"action without category",
       {{"event_action", "relay"}},
       head + R"("message":"",)" + svc + R"(,"event":{"action":"relay"})"},
      {"all three event fields, given out of order",
       {{"event_outcome", "failure"}, {"event_action", "a"}, {"event_category", "c"}},
       head + R"("message":"",)" + svc +
           R"(,"event":{"category":["c"],"action":"a","outcome":"failure"})"},
      {"non-text category and message",
       {{"event_category", 5}, {"message", true}},
       head + R"("message":"true",)" + svc + R"(,"event":{"category":["5"]})"},
      {"repeated label keeps its first place",
       {{"a", 1}, {"b", 0}, {"a", 2}},
       head + R"("message":"",)" + svc + R"(,"labels":{"a":2,"b":0})"},
      {"later message wins",
       {{"message", DebugText{"one"}}, {"message", DebugText{"two"}}},
       head + R"("message":"two",)" + svc},
      {"names near the routed ones are labels",
       {{"messages", "m"}, {"labels", "l"}, {"@timestamp", "t"}, {"event", "e"}},
       head + R"("message":"",)" + svc +
           R"(,"labels":{"messages":"m","labels":"l","@timestamp":"t","event":"e"})"},
      {"JSON text stays one string",
       {{"payload", std::string_view(R"({"k":[1,"x"]})")}},
       head + R"("message":"",)" + svc + R"(,"labels":{"payload":"{\"k\":[1,\"x\"]}"})"},
      {"escaping in message and target-free texts",
       {{"message", DebugText{"a\"b\\c\nd\x01"}}},
       head + R"("message":"a\"b\\c\nd\u0001",)" + svc},
      {"other kinds in the routed places give their texts",
       {{"message", 2.0},
        {"event_category", Bytes{kBytes}},
        {"event_action", std::nan("")},
        {"event_outcome", __int128{-5}},
        {"k", ErrorText{"e\""}}},
       head + R"("message":"2.0",)" + svc +
           R"(,"event":{"category":["[00 ab ff]"],"action":"null","outcome":"-5"})" +
           R"(,"labels":{"k":"e\""})"},
      {"unsigned values in the routed places",
       {{"event_category", std::numeric_limits<unsigned __int128>::max()},
        {"event_outcome", uint64_t{7}},
        {"message", false}},
       head + R"("message":"false",)" + svc +
           R"(,"event":{"category":["340282366920938463463374607431768211455"],"outcome":"7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(line_both_ways(service(), Level::Warn, "t", c.fields)),
              c.expected + tail + "\n");
  }
}

TEST(EcsLine, ValueKindsConvert) {
  const uint8_t(&bytes)[3] = kBytes;
  struct Case {
    const char* name;
    Field field;
    std::string label;  // the label's JSON text
  } cases[] = {
      {"float", {"v", 1.5}, "1.5"},
      {"whole float keeps a fraction", {"v", 2.0}, "2.0"},
      {"NaN", {"v", std::nan("")}, "null"},
      {"infinity", {"v", -std::numeric_limits<double>::infinity()}, "null"},
      {"i64", {"v", int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
      {"u64", {"v", std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"u128 max",
       {"v", std::numeric_limits<unsigned __int128>::max()},
       R"("340282366920938463463374607431768211455")"},
      {"i128 min",
       {"v", std::numeric_limits<__int128>::min()},
       R"("-170141183460469231731687303715884105728")"},
      {"i128 zero", {"v", __int128{0}}, R"("0")"},
      {"bool", {"v", true}, "true"},
      {"text", {"v", "x y"}, R"("x y")"},
      {"bytes", {"v", Bytes{bytes}}, R"("[00 ab ff]")"},
      {"no bytes", {"v", Bytes{}}, R"("[]")"},
      {"error", {"v", ErrorText{"disk full"}}, R"("disk full")"},
      {"debug", {"v", DebugText{"Some(3)"}}, "\"Some(3)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = body(line_both_ways(service(), Level::Info, "t", {c.field}));
    const std::string want = R"(,"labels":{"v":)" + c.label + R"(},"ecs")";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

TEST(EcsLine, ServiceAndHostMembers) {
  struct Case {
    EcsJsonFormatter f;
    std::string expected;  // from "service" to before "ecs"
  } cases[] = {
      {{"s", "1", "prod", "h", "10.0.0.1"},
       R"("service":{"name":"s","version":"1","environment":"prod"},"host":{"name":"h","ip":"10.0.0.1"},)"},
      {{"s", "1", {}, {}, "10.0.0.1"},
       R"("service":{"name":"s","version":"1"},"host":{"ip":"10.0.0.1"},)"},
      {{"s", "1", {}, "h", {}}, R"("service":{"name":"s","version":"1"},"host":{"name":"h"},)"},
      {{"s", "1", {}, {}, {}}, R"("service":{"name":"s","version":"1"},)"},
      {{"q\"", "", "", {}, {}}, R"("service":{"name":"q\"","version":"","environment":""},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string out = body(line_both_ways(c.f, Level::Error, "x::y", {}));
    EXPECT_EQ(out, R"("log":{"level":"ERROR","logger":"x::y"},"message":"",)" + c.expected +
                       R"("ecs":{"version":"8.11"}})" + "\n");
  }
}

// Past a few dozen fields the line is built through the visitor whether or not a name repeats.
TEST(EcsLine, ManyFieldsKeepTheirOrder) {
  for (const int n : {31, 32, 33, 80}) {
    SCOPED_TRACE(n);
    std::vector<std::string> names;
    std::vector<Field> fields;
    std::string labels;
    for (int i = 0; i < n; ++i) names.push_back(fmt::format("l{}", i));
    for (int i = 0; i < n; ++i) {
      fields.emplace_back(names[i], i);
      labels += fmt::format("{}\"{}\":{}", i == 0 ? "" : ",", names[i], i);
    }
    fields.emplace_back("message", DebugText{"m"});
    EXPECT_EQ(body(line(service(), Level::Info, "t", fields)),
              R"("log":{"level":"INFO","logger":"t"},"message":"m",)"
              R"("service":{"name":"quorvane-mcp","version":"0.1.0"},"labels":{)" +
                  labels + R"(},"ecs":{"version":"8.11"}})" + "\n");
  }
}

TEST(EcsLine, AppendsToTheBufferAndTruncatesMilliseconds) {
  std::string out = "earlier\n";
  ASSERT_TRUE(
      format_ecs_event(service(), Event{Level::Trace, "t", {}}, qv::UtcTime{-1, 999'999'999}, out));
  EXPECT_TRUE(out.starts_with("earlier\n{\"@timestamp\":\"1969-12-31T23:59:59.999Z\",")) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(EcsVisitor, RoutesConvertedValues) {
  EcsFieldVisitor v;
  route_ecs_field(v, "message", boost::json::value(nullptr));
  route_ecs_field(v, "event_outcome", boost::json::value(2.5));
  route_ecs_field(v, "event_action", boost::json::value("go"));
  route_ecs_field(v, "k", boost::json::value(1));
  route_ecs_field(v, "k", boost::json::value(nullptr));
  EXPECT_EQ(v.message, "null");
  EXPECT_EQ(v.event_outcome, "2.5");
  EXPECT_EQ(v.event_action, "go");
  EXPECT_FALSE(v.event_category.has_value());
  ASSERT_EQ(v.labels.size(), 1u);
  EXPECT_TRUE(v.labels.at("k").is_null());
}

}  // namespace
