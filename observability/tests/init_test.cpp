// The logging set-up installs a process-wide dispatcher once, so every scenario runs in a
// child process whose standard output the test reads through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "base/log.h"
#include "observability/observability.h"

namespace {

using qv::log::DebugText;
using qv::log::Level;
using qv::observability::init_observability;
using qv::observability::ObservabilityConfig;
using qv::observability::ObservabilityError;

// Each child unsets these before applying its own pairs, so the parent's environment cannot leak
// into a scenario; the list covers every variable the scenarios below set.
const char* const kVars[] = {"QV_LOG_SINKS", "QV_LOG_FORMAT", "OTEL_EXPORTER_OTLP_ENDPOINT",
                             "QV_LOG",       "LOG_LEVEL",     "QV_TRACES",
                             "NO_COLOR"};

struct ChildResult {
  // Stays -1 only until waitpid fills it.
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output, split at line feeds
  std::string err;                 // standard error
};

// End of file arrives only once every copy of the write end is closed. A read interrupted by a
// signal is retried; any other error ends the loop with what was gathered so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs `body` in a child with exactly the given logging variables set.
ChildResult run_child(const std::vector<std::pair<const char*, std::string>>& env,
                      const std::function<int()>& body) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  // Flushing every stdio buffer before fork keeps output buffered in the parent from being written
  // a second time by the child.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's descriptors 1 and 2 become the pipes' write ends. The originals are then closed
    // so that only those two descriptors keep the pipes open.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Unsetting first and setting second means the child sees exactly the listed values and
    // nothing inherited.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
    // _exit ends the child without running the atexit handlers or static destructors it inherited
    // from the test process.
    _exit(body());
  }
  // The parent must drop its copies of the write ends, or read_all would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult r;
  const std::string out = read_all(out_pipe[0]);
  r.err = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, which cannot be confused
  // with the codes 10 and 20 from init_code.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Output is split at line feeds. A trailing piece without one gets "<no line feed>" appended, so
  // "a\nb" yields "a" and "b<no line feed>" and a missing final newline fails any exact
  // comparison.
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) {
      r.lines.push_back(out.substr(start) + "<no line feed>");
      break;
    }
    r.lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

// The service name and version here reappear in every expected line below; the three optional
// members are left empty.
ObservabilityConfig serve_config() {
  return ObservabilityConfig{"quorvane-mcp", "0.1.0", std::nullopt, std::nullopt, std::nullopt};
}

// Exit codes of a child: how init_observability ended; an InvalidFilter message goes to
// standard error.
int init_code(const qv::Expected<void, ObservabilityError>& r) {
  if (r) return 0;
  // Every error kind other than AlreadyInitialized writes its message to stderr and maps to 20.
  if (r.error().kind == ObservabilityError::Kind::AlreadyInitialized) return 10;
  fprintf(stderr, "%s", r.error().message.c_str());
  return 20;
}

int init_only() {
  return init_code(init_observability(serve_config()));
}

// The length of the opening time stamp member ({"@timestamp":"YYYY-MM-DDTHH:MM:SS.mmmZ",),
// 0 when the line does not open with one.
size_t stamp_length(const std::string& line) {
  const std::string_view open = R"({"@timestamp":")";
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // The size check keeps the indexing and the compare below inside the line.
  if (!line.starts_with(open) || line.size() < open.size() + shape.size() + 2) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[open.size() + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return 0;
  }
  const size_t end = open.size() + shape.size();
  // The opening is 15 characters and the shape 24, so a well-formed line returns 41, the offset
  // just past the comma that follows the closing quote.
  return line.compare(end, 2, "\",") == 0 ? end + 2 : 0;
}

// An ECS line as JSON, after checking its time stamp.
boost::json::object ecs(const std::string& line) {
  EXPECT_NE(stamp_length(line), 0u) << line;
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  EXPECT_FALSE(ec) << line;
  return ec || !v.is_object() ? boost::json::object{} : v.as_object();
}

std::string str(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : "<none>";
}

// A line without its time stamp member (checked on the way).
std::string after_stamp(const std::string& line) {
  const size_t n = stamp_length(line);
  // The marker makes sure a line without a stamp can never equal expected text.
  if (n == 0) return "<no time stamp> " + line;
  return line.substr(n);
}

// The set-up's WARN line after its time stamp.
std::string warn_rest(const std::string& message) {
  std::string m;
  // The message goes through the same JSON string writer, so quotes and escapes compare byte for
  // byte.
  qv::json::write_string(m, message);
  return R"("log":{"level":"WARN","logger":"qv_observability"},"message":)" + m +
         R"(,"service":{"name":"quorvane-mcp","version":"0.1.0"},"event":{"category":["config"]},"ecs":{"version":"8.11"}})";
}

// The INFO event a successful set-up writes last. Its labels report the stdout format and that
// neither OTLP logs nor traces are on.
const std::string kInfoRest =
    R"("log":{"level":"INFO","logger":"qv_observability"},"message":"observability initialized","service":{"name":"quorvane-mcp","version":"0.1.0"},"event":{"category":["lifecycle"]},"labels":{"service":"quorvane-mcp","version":"0.1.0","stdout":"EcsJson","otlp_logs":false,"otlp_traces":false},"ecs":{"version":"8.11"}})";

// Expected whenever an endpoint makes OTLP wanted, since nothing is exported.
const std::string kNoOtlp =
    "OTLP logs/traces requested but this build has no OTLP sink (compiled without the `otlp` "
    "feature); using the ECS stdout sink";

// With no variables set, the output is ECS with no warnings, so the INFO line is the only line.
TEST(InitObservability, NothingSetWritesOnlyTheInfoLine) {
  const ChildResult r = run_child({}, init_only);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(after_stamp(r.lines[0]), kInfoRest);
}

// Warnings and the INFO event as the child wrote them, for ECS and for text lines.
TEST(InitObservability, EnvironmentScenarios) {
  const std::string ep = "http://collector:4317";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"unknown sink",
       {{"QV_LOG_SINKS", " ECS , , Foo "}},
       false,
       {"QV_LOG_SINKS: ignoring unknown sink 'foo' (valid: ecs, otel, both)"}},
      {"no sink",
       {{"QV_LOG_SINKS", "none"}},
       false,
       {"no log sink resolved; forcing stdout to avoid losing logs"}},
      {"stdout and off", {{"QV_LOG_SINKS", "stdout,off"}}, false, {}},
      {"otel without endpoint, text",
       {{"QV_LOG_SINKS", "otel"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "  "}, {"QV_LOG_FORMAT", "text"}},
       true,
       {"QV_LOG_SINKS requested 'otel' but OTEL_EXPORTER_OTLP_ENDPOINT is unset; OTLP sink "
        "disabled"}},
      {"otel with endpoint forces ECS",
       {{"QV_LOG_SINKS", "otel"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_LOG_FORMAT", "text"}},
       false,
       {kNoOtlp}},
      {"both with endpoint stays text",
       {{"QV_LOG_SINKS", "both"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_LOG_FORMAT", "text"}},
       true,
       {kNoOtlp}},
      {"endpoint only", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ep}}, false, {kNoOtlp}},
      {"endpoint, traces off",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", ep}, {"QV_TRACES", " False "}},
       false,
       {}},
      {"pretty", {{"QV_LOG_FORMAT", "Pretty"}}, true, {}},
      {"yaml",
       {{"QV_LOG_FORMAT", "yaml"}},
       false,
       {"QV_LOG_FORMAT: unknown value 'yaml', using json"}},
      {"invalid UTF-8 format counts as unset", {{"QV_LOG_FORMAT", "text\xff"}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // NO_COLOR=1 keeps colour codes out of text lines, so plain substrings can be searched for.
    env.emplace_back("NO_COLOR", "1");
    const ChildResult r = run_child(env, init_only);
    EXPECT_EQ(r.exit_code, 0);
    // The warnings come first, in the order given, and the INFO event is always the last line.
    ASSERT_EQ(r.lines.size(), c.warnings.size() + 1);
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& l = r.lines[i];
      // Text lines open with a time stamp whose shape is not pinned here, so only the part from
      // the level onward is searched for.
      if (c.text) {
        EXPECT_NE(l.find(" WARN qv_observability: " + c.warnings[i] + " event_category=\"config\""),
                  std::string::npos)
            << l;
      } else {
        EXPECT_EQ(after_stamp(l), warn_rest(c.warnings[i]));
      }
    }
    const std::string& info = r.lines.back();
    if (c.text) {
      EXPECT_NE(info.find(" INFO qv_observability: observability initialized "
                          "event_category=\"lifecycle\" service=\"quorvane-mcp\" version=\"0.1.0\" "
                          "stdout=Text otlp_logs=false otlp_traces=false"),
                std::string::npos)
          << info;
    } else {
      EXPECT_EQ(after_stamp(info), kInfoRest);
    }
  }
}

// Events of other targets and levels logged after the set-up, to see the installed filter.
int init_then_log() {
  // Three probes at debug, info and error under different targets show which events the installed
  // filter lets through.
  const int code = init_code(init_observability(serve_config()));
  QV_LOG(Level::Debug, "qv_apdp::authz", {"message", DebugText{"probe debug"}});
  QV_LOG(Level::Info, "quorvane_audit", {"message", DebugText{"probe info"}});
  QV_LOG(Level::Error, "qv_apdp", {"message", DebugText{"probe error"}});
  return code;
}

// The message member of each line, in output order; ecs also checks each line's stamp and JSON on
// the way.
std::vector<std::string> messages(const ChildResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) out.push_back(str(ecs(l).if_contains("message")));
  return out;
}

TEST(InitObservability, FilterVariables) {
  const std::string init = "observability initialized";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::string> messages;
  } cases[] = {
      {"default info", {}, {init, "probe info", "probe error"}},
      {"blank filter variable hides LOG_LEVEL",
       {{"QV_LOG", "   "}, {"LOG_LEVEL", "debug"}},
       {init, "probe info", "probe error"}},
      {"LOG_LEVEL", {{"LOG_LEVEL", "debug"}}, {init, "probe debug", "probe info", "probe error"}},
      {"filter variable wins",
       {{"QV_LOG", "warn,qv_apdp=debug"}, {"LOG_LEVEL", "trace"}},
       {"probe debug", "probe error"}},
      {"invalid UTF-8 filter variable counts as unset",
       {{"QV_LOG", "\xfe"}, {"LOG_LEVEL", "error"}},
       {"probe error"}},
      {"error hides the set-up events",
       {{"QV_LOG", "error"}, {"QV_LOG_SINKS", "bogus"}},
       {"probe error"}},
      {"off", {{"QV_LOG", "OFF"}}, {}},
  };
  // Under "filter variable wins", QV_LOG=warn,qv_apdp=debug lets the debug probe of qv_apdp::authz
  // through, hides the info probe of quorvane_audit, and hides the set-up's own INFO line as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child(c.env, init_then_log);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(messages(r), c.messages);
  }
}

// A bad directive must not cost the process its log: the default filter is installed, the
// parser's message is logged after the other warnings, and the caller still gets the error.
TEST(InitObservability, InvalidFilterKeepsLoggingAtInfo) {
  const ChildResult r =
      run_child({{"LOG_LEVEL", "info,foo=loud"}, {"QV_LOG_FORMAT", "yaml"}}, init_then_log);
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_NE(r.err.find("foo=loud"), std::string::npos) << r.err;
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(after_stamp(r.lines[0]), warn_rest("QV_LOG_FORMAT: unknown value 'yaml', using json"));
  // init_code prints the error message verbatim, so the stderr text must equal the second WARN
  // line's message.
  EXPECT_EQ(after_stamp(r.lines[1]), warn_rest(r.err));
  EXPECT_EQ(after_stamp(r.lines[2]), kInfoRest);
  EXPECT_EQ(messages(r)[3], "probe info");
  EXPECT_EQ(messages(r)[4], "probe error");
}

TEST(InitObservability, SecondCallWritesNothing) {
  struct Case {
    const char* name;
    const char* second_sinks;
    const char* second_filter;
    int expected_code;
  } cases[] = {
      {"warnings of the second call are dropped", "bogus", "info", 10},
      {"a bad filter on the second call", "bogus", "foo=loud", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with QV_LOG=warn hides the first set-up's INFO line, so "shown" is the only line
    // the child can write.
    const ChildResult r = run_child({{"QV_LOG", "warn"}}, [&] {
      // 1 is returned only if the first installation fails.
      if (!init_observability(serve_config())) return 1;
      setenv("QV_LOG_SINKS", c.second_sinks, 1);
      setenv("QV_LOG", c.second_filter, 1);
      setenv("QV_LOG_FORMAT", "text", 1);
      // The second call gives 10, or 20 when its filter is bad. Its warnings never reach the
      // output, and its text format is not used either, because messages() would fail to parse a
      // text line.
      const int code = init_code(init_observability(serve_config()));
      // The first installation keeps its filter and format.
      QV_LOG(Level::Info, "t", {"message", DebugText{"hidden"}});
      QV_LOG(Level::Warn, "t", {"message", DebugText{"shown"}});
      return code;
    });
    EXPECT_EQ(r.exit_code, c.expected_code);
    EXPECT_EQ(messages(r), std::vector<std::string>{"shown"});
  }
}

TEST(InitObservability, ColourCodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool colour;
  } cases[] = {
      {"text, NO_COLOR unset", {{"QV_LOG_FORMAT", "text"}}, true},
      {"text, NO_COLOR empty", {{"QV_LOG_FORMAT", "text"}, {"NO_COLOR", ""}}, true},
      {"text, NO_COLOR invalid UTF-8", {{"QV_LOG_FORMAT", "text"}, {"NO_COLOR", "\xff"}}, true},
      {"text, NO_COLOR 1", {{"QV_LOG_FORMAT", "text"}, {"NO_COLOR", "1"}}, false},
      {"ECS never", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child(c.env, init_only);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    // The escape byte marks colour codes. Only a non-empty, valid NO_COLOR turns them off, and
    // here they appear even though standard output is a pipe.
    EXPECT_EQ(r.lines[0].find('\x1b') != std::string::npos, c.colour) << r.lines[0];
    EXPECT_NE(r.lines[0].find("observability initialized"), std::string::npos);
  }
}

TEST(InitObservability, ThreadsWriteWholeLines) {
  constexpr int kPerThread = 200;
  const ChildResult r = run_child({}, [] {
    if (!init_observability(serve_config())) return 1;
    // Lines longer than a pipe holds take several write calls each, which only the
    // process-wide lock keeps together.
    std::string big(100000, 'x');
    auto work = [&](const char* who) {
      for (int i = 0; i < kPerThread; ++i) {
        QV_LOG(Level::Info, "t", {"message", DebugText{who}}, {"i", i}, {"pad", big});
      }
    };
    std::thread a(work, "a"), b(work, "b");
    a.join();
    b.join();
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // One INFO line plus 200 lines from each of the two threads.
  ASSERT_EQ(r.lines.size(), 1u + 2 * kPerThread);
  int next[2] = {0, 0};
  // Index 0 is the set-up's INFO line, so checking starts at 1.
  for (size_t i = 1; i < r.lines.size(); ++i) {
    auto o = ecs(r.lines[i]);
    const std::string who = str(o.if_contains("message"));
    ASSERT_TRUE(who == "a" || who == "b") << r.lines[i].substr(0, 200);
    // Each thread's lines arrive whole and in its own order.
    EXPECT_EQ(o.at("labels").at("i").to_number<int>(), next[who == "b"]++);
  }
}

// A closed standard output loses the lines and nothing else: the process is not killed.
TEST(InitObservability, ClosedStdoutCostsOnlyTheLines) {
  // Inside the child, standard output is replaced by a pipe whose read end is already closed, so
  // every write fails. A death by signal would show as 128 plus the signal number instead of 0.
  const ChildResult r = run_child({}, [] {
    int p[2];
    // 2 separates a failed pipe call from a failed set-up, which returns 1.
    if (pipe(p) != 0) return 2;
    close(p[0]);
    dup2(p[1], 1);
    close(p[1]);
    if (!init_observability(serve_config())) return 1;
    QV_LOG(Level::Info, "t", {"message", DebugText{"lost"}});
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // The child's descriptor 1 no longer points at the test's pipe, so the parent receives nothing.
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
