// A driver for the curl command line client, and the files it leaves behind.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pep::testing {

struct HttpResult {
  int exit_code = -1;
  int status = 0;
  std::string version;                                       // "1.1" or "2"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, final head
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }
};

struct CurlRequest {
  std::string url;
  std::string method = "POST";
  std::string body;
  std::vector<std::string> headers;  // "name: value" lines
  bool http2 = false;
  double max_time = 20;
};

// A directory of this test process, removed when the process ends.
std::string temp_dir();
// `name` under temp_dir(), with whatever an earlier test or repetition left there removed.
std::string fresh_temp(const std::string& name);

std::string read_file(const std::string& path);

std::string shell_quote(std::string_view s);

HttpResult run_curl(const CurlRequest& r);

}  // namespace qv::pep::testing
