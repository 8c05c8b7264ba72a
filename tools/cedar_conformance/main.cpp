// Runs Cedar integration test files against our engine:
//   cedar_conformance TEST.json...
// Each test file names a policies file (ids policy0, policy1, ... in text order), an entities
// file and a schema; paths inside it are taken relative to the current directory. The JSON form
// of the schema (`<schema>.json`) is used when it exists, else no schema. Every request is
// decided and compared with its expected decision, and with its determining and erroring
// policies as sets. Prints each mismatch, then "N passed, M failed"; exits 1 on any failure.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/expected.h"
#include "cedar/cedar.h"
#include "cedar/json/entity_json.h"
#include "cedar/json/schema.h"

namespace {

namespace bj = boost::json;

// Reads in binary mode so the text comes back byte for byte; only a failure to open gives nullopt.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string join(const std::set<std::string>& ids) {
  std::string out = "[";
  // A separator is added once the buffer holds more than the opening bracket; ids come out in set
  // order, e.g. {policy1, policy0} gives "[policy0, policy1]" and an empty set gives "[]".
  for (const std::string& id : ids) out += (out.size() > 1 ? ", " : "") + id;
  return out + "]";
}

// Missing or non-array values give an empty set and non-string elements are skipped, so an absent
// "reason" expects no determining policies.
std::set<std::string> id_set(const bj::value* v) {
  std::set<std::string> out;
  if (v != nullptr && v->is_array())
    for (const bj::value& e : v->get_array())
      if (e.is_string()) out.insert(std::string(e.get_string()));
  return out;
}

struct Tally {
  long passed = 0;
  long failed = 0;
};

// Marks every request of a file as failed for one reason.
void fail_all(const std::string& file, std::size_t requests, const std::string& why, Tally& t) {
  std::cout << file << ": " << why << " (" << requests << " request(s) failed)\n";
  // A file with zero requests still counts as one failure, so a file that cannot be run never
  // leaves the tally clean.
  t.failed += static_cast<long>(std::max<std::size_t>(requests, 1));
}

void run_file(const std::string& file, Tally& t) {
  auto text = read_file(file);
  // Until the requests array is found its size is unknown, so these early failures count as one
  // request.
  if (!text) return fail_all(file, 1, "cannot read the file", t);
  boost::system::error_code ec;
  bj::value doc = bj::parse(*text, ec);
  if (ec || !doc.is_object()) return fail_all(file, 1, "not a JSON object", t);
  const bj::object& test = doc.get_object();
  const bj::value* requests = test.if_contains("requests");
  if (requests == nullptr || !requests->is_array())
    return fail_all(file, 1, "no `requests` array", t);
  const std::size_t n = requests->get_array().size();
  // Yields the key's string value, or nullopt when it is absent or not a string.
  auto path_of = [&](const char* key) -> std::optional<std::string> {
    const bj::value* v = test.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };

  auto policies_path = path_of("policies");
  auto entities_path = path_of("entities");
  if (!policies_path || !entities_path)
    return fail_all(file, n, "missing `policies` or `entities`", t);
  auto policy_text = read_file(*policies_path);
  if (!policy_text) return fail_all(file, n, "cannot read " + *policies_path, t);
  auto policies = cedar::parse_policy_set(*policy_text);
  if (!policies) return fail_all(file, n, "policies: " + policies.error().to_string(), t);

  std::optional<cedar::Schema> schema;
  // Only `<schema>.json` is read; when it does not exist the file runs with no schema, while a
  // JSON form that cannot be read or parsed fails every request.
  if (auto schema_path = path_of("schema")) {
    std::string json_path = *schema_path + ".json";
    if (std::filesystem::exists(json_path)) {
      auto schema_text = read_file(json_path);
      if (!schema_text) return fail_all(file, n, "cannot read " + json_path, t);
      auto s = cedar::Schema::from_json_text(*schema_text);
      if (!s) return fail_all(file, n, "schema: " + s.error(), t);
      schema = std::move(*s);
    }
  }
  const cedar::Schema* schema_ptr = schema ? &*schema : nullptr;

  auto entities_text = read_file(*entities_path);
  if (!entities_text) return fail_all(file, n, "cannot read " + *entities_path, t);
  bj::value entities_json = bj::parse(*entities_text, ec);
  if (ec) return fail_all(file, n, "entities: invalid JSON", t);
  // With a schema the entities are also checked against it, and any failure fails every request of
  // the file.
  auto entities = cedar::entities_from_json_checked(entities_json, schema_ptr);
  if (!entities) return fail_all(file, n, "entities: " + entities.error(), t);

  std::size_t index = 0;
  for (const bj::value& rv : requests->get_array()) {
    std::string label = file + ": request " + std::to_string(index++);
    auto mismatch = [&](const std::string& why) {
      std::cout << label << ": " << why << "\n";
      ++t.failed;
    };
    if (!rv.is_object()) {
      mismatch("not a JSON object");
      continue;
    }
    const bj::object& r = rv.get_object();
    if (const bj::value* d = r.if_contains("description"); d != nullptr && d->is_string())
      label += " (" + std::string(d->get_string()) + ")";
    cedar::Request request;
    bool ok = true;
    // The three uids are read in this order, and the first one that is missing or malformed fails
    // the request with its key named.
    for (auto [key, uid] :
         {std::pair{"principal", &request.principal}, std::pair{"action", &request.action},
          std::pair{"resource", &request.resource}}) {
      const bj::value* v = r.if_contains(key);
      auto parsed = v != nullptr
                        ? cedar::entity_uid_from_json(*v)
                        : qv::Expected<cedar::EntityUID, std::string>(qv::unexpected("missing"));
      if (!parsed) {
        mismatch(std::string(key) + ": " + parsed.error());
        ok = false;
        break;
      }
      *uid = std::move(*parsed);
    }
    if (!ok) continue;
    const bj::value* ctx = r.if_contains("context");
    // empty lives to the end of the iteration, which covers every use of ctx, so a request without
    // a context is read as an empty record.
    bj::value empty = bj::object{};
    if (ctx == nullptr) ctx = &empty;
    // With a schema the action must be declared, and the context is read against it.
    auto context = schema_ptr != nullptr
                       ? cedar::context_from_json(*ctx, *schema_ptr, request.action)
                       : cedar::context_from_json(*ctx);
    if (!context) {
      mismatch("context: " + context.error());
      continue;
    }
    request.context = std::move(*context);

    cedar::Response got = cedar::is_authorized(request, *policies, *entities);
    // Anything other than kAllow is reported as deny.
    std::string got_decision = got.decision == cedar::Decision::kAllow ? "allow" : "deny";
    std::set<std::string> got_reason, got_errors;
    for (const cedar::PolicyId& id : got.determining) got_reason.insert(id.to_string());
    for (const cedar::PolicyError& e : got.errors) got_errors.insert(e.policy.to_string());

    // A missing or non-string expected decision becomes "", which never equals the reported
    // decision, so such a request fails.
    const bj::value* want_decision = r.if_contains("decision");
    std::string want = want_decision != nullptr && want_decision->is_string()
                           ? std::string(want_decision->get_string())
                           : "";
    std::set<std::string> want_reason = id_set(r.if_contains("reason"));
    std::set<std::string> want_errors = id_set(r.if_contains("errors"));
    // Reasons and errors compare as sets of policy ids, so their order and any duplicates in the
    // test file do not matter.
    if (got_decision != want || got_reason != want_reason || got_errors != want_errors) {
      std::string why = "expected " + want + " reason " + join(want_reason) + " errors " +
                        join(want_errors) + ", got " + got_decision + " reason " +
                        join(got_reason) + " errors " + join(got_errors);
      // Each erroring policy's message is appended on its own indented line after the summary.
      for (const cedar::PolicyError& e : got.errors)
        why += "\n    " + e.policy.to_string() + ": " + e.message;
      mismatch(why);
      continue;
    }
    ++t.passed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 marks a usage error, distinct from 1 for failed requests.
  if (argc < 2) {
    std::cerr << "usage: cedar_conformance TEST.json...\n"
                 "Run it from the folder that holds the test data (paths in the test files are\n"
                 "relative to the current directory).\n";
    return 2;
  }
  Tally t;
  for (int i = 1; i < argc; ++i) run_file(argv[i], t);
  std::cout << t.passed << " passed, " << t.failed << " failed\n";
  // Exits 0 only when no request failed.
  return t.failed == 0 ? 0 : 1;
}
