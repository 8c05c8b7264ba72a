/*
 * Runs the curl command-line tool for tests and reads back what it wrote. run_curl writes the
 * request body to a file in a per-process temporary directory and builds a shell command with
 * every header and the URL single-quoted. It runs that command through std::system, then parses
 * the saved head into status, version and lower-cased headers before deleting its three files.
 */
#include "pep/tests/support/curl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qv::pep::testing {

// A directory of this test process, removed when the process ends.
std::string temp_dir() {
  // The directory is a function-local static: it is made on the first call and removed, with its
  // contents, by the destructor at normal process exit. A mkdtemp failure aborts the process.
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/qv_pep_test_XXXXXX";
      const char* d = ::mkdtemp(tmpl);
      if (d == nullptr) std::abort();
      path = d;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

std::string fresh_temp(const std::string& name) {
  const std::string path = temp_dir() + "/" + name;
  std::error_code ec;
  // Clears any file or tree at that path so the caller starts from nothing. Errors, such as
  // nothing being there, are ignored.
  std::filesystem::remove_all(path, ec);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote ends the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

HttpResult run_curl(const CurlRequest& r) {
  static std::atomic<int> counter{0};
  // The process id plus a shared counter gives each call, on any thread, its own three file names.
  const std::string base = temp_dir() + "/curl" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1));
  { std::ofstream(base + ".req", std::ios::binary) << r.body; }
  std::string cmd = "curl -s -o " + base + ".body -D " + base + ".head --max-time " +
                    std::to_string(r.max_time) +
                    (r.http2 ? " --http2-prior-knowledge" : " --http1.1");
  if (r.method == "HEAD") {
    cmd += " -I";
  } else {
    cmd += " -X " + r.method;
    if (r.method == "POST") cmd += " --data-binary @" + base + ".req";
  }
  for (const auto& h : r.headers) cmd += " -H " + shell_quote(h);
  cmd += " " + shell_quote(r.url) + " 2>/dev/null";
  HttpResult out;
  const int rc = std::system(cmd.c_str());
  // The exit code is -1 when curl did not exit normally, for example when a signal ended it.
  out.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  out.body = read_file(base + ".body");
  // The last head in the file is the final one (after any 100 Continue).
  std::istringstream head(read_file(base + ".head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Each status line starts a new head, so clearing here keeps only the headers of the last
      // one.
      out.headers.clear();
      const auto sp = line.find(' ');
      // "HTTP/1.1 200 OK" gives version 1.1 and status 200; "HTTP/2 200" gives 2 and 200.
      out.version = line.substr(5, sp - 5);
      out.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(name, value);
  }
  for (const char* ext : {".req", ".body", ".head"}) std::remove((base + ext).c_str());
  return out;
}

}  // namespace qv::pep::testing
