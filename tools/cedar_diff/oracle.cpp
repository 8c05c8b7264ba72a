/*
 * Finds the oracle script and runs it under node on a batch of case lines, passing cases and
 * answers through temporary files. find_oracle checks, in order, QV_SOURCE_DIR, node on PATH and
 * the installed npm package, and returns the first reason the oracle cannot run. ask_oracle takes
 * the path that find_oracle returns and gives back one parsed answer per line, in line order.
 */
#include "tools/cedar_diff/oracle.h"

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace cedar::diff {
namespace fs = std::filesystem;

// Returns the first of the three failures it meets, so fixing one problem may expose the next.
qv::Expected<std::string, std::string> find_oracle() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  if (src == nullptr) return qv::unexpected("QV_SOURCE_DIR is not set");
  fs::path dir = fs::path(src) / "tools" / "cedar_oracle";
  // Runs through the shell; command -v exits non-zero when node cannot be found.
  if (std::system("command -v node >/dev/null 2>&1") != 0)
    return qv::unexpected("node is not on PATH");
  // The package is taken as installed when its package.json exists.
  if (!fs::exists(dir / "node_modules" / "@cedar-policy" / "cedar-wasm" / "package.json"))
    return qv::unexpected(
        "the official engine is not installed: run `npm ci --prefix tools/cedar_oracle`");
  return (dir / "oracle.js").string();
}

// An output line that is not JSON is kept as null instead of being dropped, so answer indices stay
// aligned with case indices.
qv::Expected<std::vector<boost::json::value>, std::string> ask_oracle(
    const std::string& script, const std::vector<std::string>& lines) {
  std::random_device rd;
  // The random suffix gives each batch its own set of file names in the temporary directory.
  fs::path base = fs::temp_directory_path() / ("cedar_oracle_" + std::to_string(rd()));
  fs::path in = base.string() + ".in", out = base.string() + ".out", err = base.string() + ".err";
  {
    // The stream closes at the end of this block, which flushes every case to disk before node
    // reads the file.
    std::ofstream f(in, std::ios::binary);
    for (const std::string& l : lines) f << l << '\n';
  }
  // Long runs crash inside V8 without --no-turbo-inlining.
  std::string cmd = "node --no-turbo-inlining '" + script + "' < '" + in.string() + "' > '" +
                    out.string() + "' 2> '" + err.string() + "'";
  // Node's exit status is checked only after its output has been collected, so partial answers can
  // be counted in the error text.
  int rc = std::system(cmd.c_str());
  std::vector<boost::json::value> answers;
  std::ifstream f(out, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    answers.push_back(ec ? boost::json::value(nullptr) : std::move(v));
  }
  // stderr is read before the files are removed, so node's own message ends up in the error.
  std::ifstream ef(err, std::ios::binary);
  std::stringstream es;
  es << ef.rdbuf();
  // All three files are removed on success and on failure alike.
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  // A clean exit is not enough: a short answer list, for example 499 answers for 500 lines, also
  // fails the whole batch.
  if (rc != 0 || answers.size() != lines.size()) {
    return qv::unexpected("node exited with " + std::to_string(rc) + " after " +
                          std::to_string(answers.size()) + " of " + std::to_string(lines.size()) +
                          " answers: " + es.str());
  }
  return answers;
}

}  // namespace cedar::diff
