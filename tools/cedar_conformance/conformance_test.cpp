// The conformance runner as a program: paths relative to the current directory, the JSON
// schema beside the named one, mismatches reported, the closing tally and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

class ConformanceRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own directory in the shared temp folder, and TearDown
    // removes it again.
    dir_ =
        fs::temp_directory_path() / ("cedar_conformance_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "tests" / "t");
    fs::create_directories(dir_ / "data");
    // The runner names these policy0 and policy1 by text order: policy0 permits view from a
    // loopback address and policy1 forbids any principal under 18.
    write("tests/t/policies.cedar",
          "permit (principal, action == Action::\"view\", resource) when { context.ip.isLoopback() "
          "};\n"
          "forbid (principal, action, resource) when { principal.age < 18 };\n");
    write("data/entities.json",
          R"([{"uid": {"type": "User", "id": "kid"}, "attrs": {"age": 9}, "parents": []},
              {"uid": {"type": "User", "id": "adult"}, "attrs": {"age": 40}, "parents": []}])");
    // The schema makes the context's "ip" an ipaddr (an implicit extension value).
    write("data/schema.cedarschema", "not read: only its JSON form is");
    // The runner opens the schema path named in the test file with ".json" appended, so this is
    // the schema it uses and the file written above is never parsed.
    write("data/schema.cedarschema.json", R"({"": {
      "entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"age": {"type": "Long"}}}},
                      "Photo": {}},
      "actions": {"view": {"appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Photo"],
        "context": {"type": "Record", "attributes": {"ip": {"type": "Extension", "name": "ipaddr"}}}}}}}})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }

  // reason is spliced in as raw JSON, so callers pass array text such as ["policy0"]; the expected
  // errors are always empty.
  static std::string request(const char* who, const char* ip, const char* decision,
                             const char* reason) {
    return std::string(R"({"description": "d", "principal": {"type": "User", "id": ")") + who +
           R"("}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Photo", "id": "p"},
              "context": {"ip": ")" +
           ip + R"("}, "decision": ")" + decision + R"(", "reason": )" + reason +
           R"(, "errors": []})";
  }

  // The paths are relative, which works because run() changes into dir_ before starting the
  // runner.
  static std::string test_file(const std::string& requests) {
    return R"({"policies": "tests/t/policies.cedar", "entities": "data/entities.json",
               "schema": "data/schema.cedarschema", "shouldValidate": true, "requests": [)" +
           requests + "]}";
  }

  // Runs the runner in dir_ with `args`; returns its exit status and output.
  int run(const std::string& args, std::string& out) {
    // stderr is merged into stdout so that usage text and error messages are captured along with
    // the tally.
    std::string cmd = "cd '" + dir_.string() + "' && '" + std::string(QV_CONFORMANCE_RUNNER) +
                      "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    out.clear();
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = p != nullptr ? pclose(p) : -1;
    // Yields the exit code for a normal exit and -1 otherwise.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(ConformanceRunnerTest, PassesMatchingRequestsAcrossFiles) {
  write("tests/t/1.json", test_file(request("adult", "127.0.0.1", "allow", R"(["policy0"])") + "," +
                                    request("adult", "10.0.0.1", "deny", "[]")));
  write("tests/t/2.json", test_file(request("kid", "127.0.0.1", "deny", R"(["policy1"])")));
  std::string out;
  EXPECT_EQ(run("tests/t/1.json tests/t/2.json", out), 0) << out;
  EXPECT_EQ(out, "3 passed, 0 failed\n");
}

TEST_F(ConformanceRunnerTest, ReportsEachMismatchAndFails) {
  // The first request expects deny but policy0 allows it, one failure; the kid request passes;
  // bad.json names a missing policies file, so its one request fails, giving 1 passed, 2 failed.
  write("tests/t/1.json", test_file(request("adult", "127.0.0.1", "deny", "[]") + "," +
                                    request("kid", "127.0.0.1", "deny", R"(["policy1"])")));
  write("tests/t/bad.json",
        R"({"policies": "tests/t/missing.cedar", "entities": "data/entities.json",
                                "requests": [{}]})");
  std::string out;
  EXPECT_EQ(run("tests/t/1.json tests/t/bad.json", out), 1);
  EXPECT_NE(out.find("tests/t/1.json: request 0 (d): expected deny reason [] errors [], got allow "
                     "reason [policy0] errors []"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tests/t/bad.json: cannot read tests/t/missing.cedar"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\n1 passed, 2 failed\n"), std::string::npos) << out;
}

TEST_F(ConformanceRunnerTest, RefusesEntitiesThatBreakTheSchema) {
  // An age given as a string breaks the schema's Long, so the entities are refused before any
  // request is decided and the file's single request counts as failed.
  write("data/entities.json",
        R"([{"uid": {"type": "User", "id": "kid"}, "attrs": {"age": "9"}, "parents": []}])");
  write("tests/t/1.json", test_file(request("kid", "127.0.0.1", "deny", R"(["policy1"])")));
  std::string out;
  EXPECT_EQ(run("tests/t/1.json", out), 1);
  EXPECT_NE(out.find("entity User::\"kid\", attribute `age`: expected Long"), std::string::npos)
      << out;
}

TEST_F(ConformanceRunnerTest, UsageWithoutFiles) {
  std::string out;
  // With no file arguments the runner prints its usage and exits 2.
  EXPECT_EQ(run("", out), 2);
  EXPECT_NE(out.find("usage: cedar_conformance"), std::string::npos) << out;
}

}  // namespace
