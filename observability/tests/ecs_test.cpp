/*
 * Checks the ECS line writer byte for byte. It covers fixed lines for typical events, the text
 * each value kind takes as a label or in a place of its own, the service and host members, field
 * order with many fields, appending and time stamps. Most cases go through line_both_ways, which
 * runs each event both plain and with a repeated label added, so the direct path and the visitor
 * path must agree. A reference writer built from simple string pieces is then compared with
 * format_ecs_event and format_ecs_line over many awkward texts, formatters and times, and pieced
 * debug texts are checked against their whole text. The last test drives route_ecs_field directly.
 */
#include "observability/ecs.h"
#include "base/tests/reference_escape.h"

#include "base/json_write.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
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
// Milliseconds are cut, not rounded: 987654321 ns gives .987.
constexpr std::string_view kStamp = R"({"@timestamp":"2023-11-14T22:13:20.987Z",)";

constexpr uint8_t kBytes[] = {0, 171, 255};

// No environment or host, so lines carry only the service name and version.
EcsJsonFormatter service() {
  return EcsJsonFormatter{"quorvane-mcp", "0.1.0", {}, {}, {}};
}

// Formats at the fixed kNow. A failure is recorded, and the returned string then stays empty.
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
  // The two repeats force the visitor path, and the label ends up with its latest value, 2.
  fields.emplace_back("zz_repeat", 1);
  fields.emplace_back("zz_repeat", 2);
  std::string general = line(f, level, target, fields);
  // The longer form is tried first: with no other labels, the whole labels object is the extra
  // part. Otherwise zz_repeat is the last member inside the existing object, as in
  // {"v":1.5,"zz_repeat":2}. Only the first match is removed.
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
  // min keeps substr from throwing when the check above failed on a line shorter than the stamp.
  return l.substr(std::min(l.size(), kStamp.size()));
}

TEST(EcsLine, SetUpInfoEventLine) {
  // The start-up line of init_observability. message and event_category take places; service,
  // version, stdout and the two flags become labels, in the order given.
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
  // Every expected line ends with the ecs member and a line feed, appended once in the check
  // below.
  const std::string tail = R"(,"ecs":{"version":"8.11"}})";
  const std::string svc = R"("service":{"name":"quorvane-mcp","version":"0.1.0"})";
  const std::string head = R"("log":{"level":"WARN","logger":"t"},)";
  // The cases show several rules. message is always written, as "" when absent, and event_category
  // is wrapped in an array. A routed place takes the text of any value kind as a JSON string, so 5
  // becomes "5" and NaN becomes "null". A repeated label keeps its first position with its last
  // value, and only the four exact names are routed.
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
    // Each case is checked through both paths, with the shared ecs tail and line feed added to the
    // expectation.
    EXPECT_EQ(body(line_both_ways(service(), Level::Warn, "t", c.fields)),
              c.expected + tail + "\n");
  }
}

TEST(EcsLine, ValueKindsConvert) {
  const uint8_t(&bytes)[3] = kBytes;
  // Labels keep JSON numbers and literals bare. A whole double keeps ".0", a non-finite double
  // becomes null, 128-bit integers are written as quoted decimal strings, and every other kind
  // becomes a JSON string.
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
    // Matching from "labels" up to "ecs" also checks that v is the only label left once
    // line_both_ways has taken out its repeats.
    const std::string want = R"(,"labels":{"v":)" + c.label + R"(},"ecs")";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

TEST(EcsLine, ServiceAndHostMembers) {
  // environment joins service whenever it is set, even to an empty string. host appears only when
  // a name or an ip is set, and holds just the members present.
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
    // No fields, yet message is still written as an empty string.
    const std::string out = body(line_both_ways(c.f, Level::Error, "x::y", {}));
    EXPECT_EQ(out, R"("log":{"level":"ERROR","logger":"x::y"},"message":"",)" + c.expected +
                       R"("ecs":{"version":"8.11"}})" + "\n");
  }
}

// Past a few dozen fields the line is built through the visitor whether or not a name repeats.
TEST(EcsLine, ManyFieldsKeepTheirOrder) {
  // Counts around and well past a few dozen fields. The labels still come out in field order, and
  // the message given last still goes in its place before service.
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
  // A non-empty buffer shows the line is appended rather than written over.
  std::string out = "earlier\n";
  ASSERT_TRUE(
      format_ecs_event(service(), Event{Level::Trace, "t", {}}, qv::UtcTime{-1, 999'999'999}, out));
  EXPECT_TRUE(out.starts_with("earlier\n{\"@timestamp\":\"1969-12-31T23:59:59.999Z\",")) << out;
  EXPECT_EQ(out.back(), '\n');
  // Exactly one line feed is added.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// A plain writer of the same line, piece by piece, to hold the formatter to byte for byte.
namespace reference {

using qv::json::reference::escaped;

// The doubles of the table below and their texts.
std::string double_text(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 1.5) return "1.5";
  if (d == 2.0) return "2.0";
  if (d == 1e300) return "1e300";
  // 0.0 == -0.0 holds, so signbit tells the two apart.
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  ADD_FAILURE() << "no text for " << d;
  return "?";
}

std::string u128_text(unsigned __int128 v) {
  std::string digits;
  // The do-while makes zero still give one digit; each remainder is put in front of the digits so
  // far.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

std::string bytes_text(Bytes b) {
  std::string out = "[";
  for (size_t i = 0; i < b.data.size(); ++i) {
    // Two lower-case hex digits per byte, separated by spaces; no bytes gives "[]".
    out += fmt::format("{}{:02x}", i ? " " : "", b.data[i]);
  }
  return out + "]";
}

// A value as its label: JSON numbers and literals bare, everything else a JSON string.
std::string label(const qv::log::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return double_text(x);
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return std::to_string(x);
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        // Casting to unsigned before negating gives the magnitude even for the minimum, whose
        // value 2^127 does not fit a signed negation.
        if constexpr (std::is_same_v<T, __int128>)
          return escaped((x < 0 ? "-" : "") +
                         u128_text(x < 0 ? -static_cast<unsigned __int128>(x)
                                         : static_cast<unsigned __int128>(x)));
        if constexpr (std::is_same_v<T, unsigned __int128>) return escaped(u128_text(x));
        if constexpr (std::is_same_v<T, std::string_view>) return escaped(x);
        if constexpr (std::is_same_v<T, Bytes>) return escaped(bytes_text(x));
        if constexpr (std::is_same_v<T, ErrorText> || std::is_same_v<T, DebugText>)
          return escaped(x.text);
      },
      v);
}

// A value in a place of its own: always a JSON string, of the label's text when that is one.
std::string place(const qv::log::FieldValue& v) {
  const std::string l = label(v);
  // A label already in quotes is used as it is; a bare one such as 1.5 or null becomes the string
  // "1.5" or "null".
  return l.starts_with('"') ? l : escaped(l);
}

std::string line(const EcsJsonFormatter& f, const Event& ev, qv::UtcTime now) {
  // The whole seconds are formatted with a Z suffix, which is dropped so the truncated
  // milliseconds can go before a new Z.
  std::string stamp = qv::rfc3339({now.seconds, 0}, qv::UtcSuffix::Z);
  stamp.pop_back();
  stamp += fmt::format(".{:03}Z", now.nanos / 1'000'000);
  // places keeps one value per routed name, the latest; labels keeps first-seen order.
  std::map<std::string_view, std::string> places;
  std::vector<std::pair<std::string_view, std::string>> labels;
  for (const Field& field : ev.fields) {
    // The first condition only narrows the names; names such as "event_" or "events" still fall
    // through to labels.
    if (field.name == "message" || field.name.starts_with("event_")) {
      if (field.name == "message" || field.name == "event_category" ||
          field.name == "event_action" || field.name == "event_outcome") {
        places[field.name] = place(field.value);
        continue;
      }
    }
    auto same = std::find_if(labels.begin(), labels.end(),
                             [&](const auto& l) { return l.first == field.name; });
    // A repeated label name is overwritten where it stands, keeping its first position.
    if (same != labels.end()) {
      same->second = label(field.value);
    } else {
      labels.emplace_back(field.name, label(field.value));
    }
  }
  // Members come in a fixed order: time stamp, log, message (an empty string when absent), then
  // service.
  std::string out = "{\"@timestamp\":\"" + stamp + "\",\"log\":{\"level\":\"" +
                    std::string(qv::log::fmt_level(ev.level)) +
                    "\",\"logger\":" + escaped(ev.target) + "},\"message\":" +
                    (places.contains("message") ? places["message"] : "\"\"") +
                    ",\"service\":{\"name\":" + escaped(f.service_name) +
                    ",\"version\":" + escaped(f.service_version);
  if (f.environment) out += ",\"environment\":" + escaped(*f.environment);
  out += "}";
  std::vector<std::string> host;
  if (f.host_name) host.push_back("\"name\":" + escaped(*f.host_name));
  if (f.host_ip) host.push_back("\"ip\":" + escaped(*f.host_ip));
  // host is written only when it has at least one member; event below follows the same rule.
  if (!host.empty()) out += ",\"host\":{" + fmt::format("{}", fmt::join(host, ",")) + "}";
  std::vector<std::string> event;
  if (places.contains("event_category"))
    event.push_back("\"category\":[" + places["event_category"] + "]");
  if (places.contains("event_action")) event.push_back("\"action\":" + places["event_action"]);
  if (places.contains("event_outcome")) event.push_back("\"outcome\":" + places["event_outcome"]);
  if (!event.empty()) out += ",\"event\":{" + fmt::format("{}", fmt::join(event, ",")) + "}";
  if (!labels.empty()) {
    out += ",\"labels\":{";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i != 0) out += ',';
      out.append(escaped(labels[i].first)).append(":").append(labels[i].second);
    }
    out += "}";
  }
  return out + ",\"ecs\":{\"version\":\"8.11\"}}\n";
}

}  // namespace reference

// Texts that need every kind of escape, bytes that are not UTF-8, and lengths across the
// sixteen-byte blocks and the pieces long texts are escaped in.
std::vector<std::string> awkward_texts() {
  // Texts holding a NUL byte are built with explicit lengths, since the C-string constructor would
  // stop at the NUL.
  std::vector<std::string> texts = {
      "",
      "plain text",
      "\"",
      "\\",
      "a\"b\\c\bd\te\nf\fg\rh",
      std::string("\x00\x01\x02\x1e\x1f\x7f", 6),
      "\xff\xfe\xc0\x80\xed\xa0\x80 \xf4\x90\x80\x80 caf\xc3\xa9 \xe2\x80\x94",
      R"({"principal":"Agent::\"5f0c\"","policies":["p-0","p-1"],"ms":0})",
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  texts.push_back(controls);
  // A fixed seed keeps the random texts the same on every run.
  std::mt19937 rng(21);
  const std::string alphabet = std::string("\"\\\x00\x01\x1f\n\t\x7f\x80\xff a{:,", 15);
  // The lengths fall just below, on and just above the block and piece sizes, and some go well
  // past them.
  for (const size_t n : {1, 7, 8, 15, 16, 17, 31, 33, 511, 512, 513, 1025, 3000}) {
    std::string dense(n, ' ');
    for (char& c : dense) c = alphabet[rng() % alphabet.size()];
    texts.push_back(dense);
    std::string sparse(n, 'x');
    // One quote goes at a random position and a backslash goes last. When the quote falls on the
    // last byte, as it always does for n = 1, the backslash replaces it.
    sparse[rng() % n] = '"';
    sparse[n - 1] = '\\';
    texts.push_back(sparse);
  }
  return texts;
}

TEST(EcsLine, SameBytesAsAPlainWriter) {
  constexpr uint8_t raw[] = {0x00, 0x0f, 0x10, 0xab, 0xff};
  const std::vector<std::string> texts = awkward_texts();
  // The second formatter has escapes in its service name and an empty version; the third has an
  // empty environment and a control byte in its host name.
  const EcsJsonFormatter formatters[] = {
      {"quorvane-mcp", "0.1.0", "prod", "host-1", "10.0.0.7"},
      {"q\"uo\\te\n", "", {}, {}, "::1"},
      {"s", "1", "", "h\x01", {}},
  };
  // Includes the epoch and the nanosecond before it.
  const qv::UtcTime times[] = {kNow, {0, 0}, {-1, 999'999'999}, {253402300799, 5'000'000}};

  std::vector<std::vector<Field>> events = {
      {},
      // Every kind of value, in the places and as labels.
      {{"message", 1.5}, {"event_category", int64_t{-3}}, {"event_action", uint64_t{18}},
       {"event_outcome", true}, {"f", 2.0}, {"nan", std::nan("")}, {"big", 1e300},
       {"neg_zero", -0.0}, {"i", int64_t{-9223372036854775807 - 1}},
       {"u", std::numeric_limits<uint64_t>::max()}, {"b", false},
       {"i128", std::numeric_limits<__int128>::min()},
       {"u128", std::numeric_limits<unsigned __int128>::max()}, {"bytes", Bytes{raw}},
       {"none", Bytes{}}, {"err", ErrorText{"disk \"full\""}}, {"dbg", DebugText{"Some(3)"}}},
      {{"message", std::numeric_limits<__int128>::min()}, {"event_category", Bytes{raw}},
       {"event_action", -std::numeric_limits<double>::infinity()},
       {"event_outcome", std::numeric_limits<unsigned __int128>::max()}},
      // Labels that repeat keep their first place and take their last value; later places win.
      {{"a", 1}, {"message", DebugText{"first"}}, {"b", "x"}, {"a", "two"},
       {"message", DebugText{"second"}}, {"event_category", "c1"}, {"event_category", "c2"}},
      // Names near the routed ones are labels.
      {{"messages", "m"}, {"event", "e"}, {"event_", "e_"}, {"labels", "l"}, {"", "empty name"}},
  };
  for (const std::string& t : texts) {
    // Each text is tried in three events: as message and as a label; in all three event places and
    // as a label name; and as a label name that repeats, which sends the line through the visitor.
    events.push_back({{"message", DebugText{t}}, {"payload", std::string_view(t)}});
    events.push_back({{"event_category", std::string_view(t)}, {"event_action", ErrorText{t}},
                      {"event_outcome", DebugText{t}}, {t, ErrorText{t}}, {"after", t}});
    events.push_back({{t, 1}, {"k", DebugText{t}}, {t, std::string_view(t)}});
  }
  // More fields than the direct path takes.
  std::vector<std::string> names;
  // Forty names, each holding a quote and an awkward text so that all of them need escapes, exceed
  // the number of fields the direct path takes.
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("n{}\"{}", i, texts[i % texts.size()]));
  std::vector<Field> many;
  for (const std::string& n : names) many.emplace_back(n, std::string_view(n));
  events.push_back(many);

  for (const EcsJsonFormatter& f : formatters) {
    // Built once per formatter, as EcsEventFormatter does, and reused for every event and time.
    const std::string members = qv::observability::ecs_service_members(f);
    for (const qv::UtcTime now : times) {
      for (size_t e = 0; e < events.size(); ++e) {
        for (const Level level : {Level::Info, Level::Error}) {
          SCOPED_TRACE(testing::Message() << "event " << e << " of " << f.service_name);
          // Odd events use a plain target; even ones use a target that needs escapes.
          const Event ev{level, e % 2 ? "qv_apdp::authz" : "t\"\n", events[e]};
          const std::string want = reference::line(f, ev, now);
          // The pre-filled buffer checks that format_ecs_event appends; the format_ecs_line result
          // starts empty and must equal the reference line exactly.
          std::string out = "before\n";
          ASSERT_TRUE(format_ecs_event(f, ev, now, out));
          ASSERT_EQ(out, "before\n" + want);
          std::string made_ahead;
          ASSERT_TRUE(qv::observability::format_ecs_line(members, ev, now, made_ahead));
          ASSERT_EQ(made_ahead, want);
        }
      }
    }
  }
}

// A piece that writes its text itself; the line asks for it escaped.
class TextWriter final : public qv::log::PieceWriter {
 public:
  // Writes its raw text when the whole text is asked for, and escapes it through the appender when
  // the line writes it.
  explicit TextWriter(std::string text) : text_(std::move(text)) {}
  void append_text(std::string& out) const override { out.append(text_); }
  void append_escaped(qv::json::Appender& out) const override { out.escaped(text_); }

 private:
  std::string text_;
};

// A debug text given as pieces, JSON values and writers among them, is written into the line
// with the bytes its whole text gives, wherever the field goes: the message, a place of its
// own, a label, or the visitor's object when a label repeats.
TEST(EcsLine, PiecedTextsAsTheirWholeText) {
  const std::vector<std::string> texts = awkward_texts();
  // JSON values of every kind, including extremes and empty containers; each awkward text then
  // adds a string and an object keyed by that text.
  std::vector<boost::json::value> values = {
      nullptr, true, -7, uint64_t{18446744073709551615ull}, 2.5, boost::json::array{},
      boost::json::object{}, boost::json::string("")};
  for (const std::string& t : texts) {
    values.emplace_back(boost::json::string(t));
    boost::json::object o;
    o[t] = boost::json::array{boost::json::string(t), 1.5, nullptr, boost::json::object{{t, t}}};
    o["mcp"] = boost::json::object{{"server", "files"}, {"arg_keys", boost::json::array{"path"}}};
    values.emplace_back(std::move(o));
  }
  const EcsJsonFormatter f{"quorvane-mcp", "0.1.0", "prod", "host-1", "10.0.0.7"};
  const std::string members = qv::observability::ecs_service_members(f);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& t = texts[i % texts.size()];
    const TextWriter text_writer(t);
    const TextWriter json_writer(qv::json::to_string(values[i]));
    // The sets mix plain texts, JSON values and writers in various orders: a value alone, two
    // values and a text, an empty first text, a writer alone, and a text writer next to a JSON
    // writer.
    const std::vector<qv::log::TextPiece> piece_sets[] = {
        {{"Evaluating authorization request: principal="}, {t}, {", context="},
         {{}, &values[i]}, {", has_intent=false"}},
        {{{}, &values[i]}},
        {{{}, &values[i]}, {{}, &values[(i + 1) % values.size()]}, {t}},
        {{""}, {t}},
        {{{}, nullptr, &json_writer}},
        {{"payload="}, {{}, nullptr, &text_writer}, {t}, {{}, nullptr, &json_writer}},
    };
    for (const auto& pieces : piece_sets) {
      SCOPED_TRACE(testing::Message() << "value " << i << ": " << qv::json::to_string(values[i]));
      const DebugText pieced{{}, pieces};
      const std::string whole = qv::log::whole_text(pieced);
      // Each shape pairs the pieced field with the same field given as DebugText of the whole
      // text. The shapes are the message, a place and a label at once, and a repeated label that
      // takes the visitor path.
      const std::vector<Field> shapes[][2] = {
          {{{"message", pieced}, {"k", 1}}, {{"message", DebugText{whole}}, {"k", 1}}},
          {{{"event_category", pieced}, {"label", pieced}},
           {{"event_category", DebugText{whole}}, {"label", DebugText{whole}}}},
          {{{"k", pieced}, {"k", pieced}}, {{"k", DebugText{whole}}, {"k", DebugText{whole}}}},
      };
      for (const auto& shape : shapes) {
        std::string from_pieces;
        std::string from_whole;
        ASSERT_TRUE(qv::observability::format_ecs_line(
            members, Event{Level::Info, "qv_apdp::authz", shape[0]}, kNow, from_pieces));
        ASSERT_TRUE(qv::observability::format_ecs_line(
            members, Event{Level::Info, "qv_apdp::authz", shape[1]}, kNow, from_whole));
        ASSERT_EQ(from_pieces, from_whole);
      }
    }
  }
}

// Places take the text of a JSON value: a string's own characters, so "go" rather than "\"go\"",
// and the JSON text for the rest, so null becomes "null". A repeated label keeps one entry holding
// the latest value.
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
