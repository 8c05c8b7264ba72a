// The reader must never crash, hang or leak; whatever it accepts must write back and read again
// to the same value. The strict and skipping reads must agree with it on what is well formed.
#include "base/json_read.h"
#include "base/json_write.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = qv::json::read(input);

  qv::json::ReadOptions strict;
  strict.reject_duplicate_keys = true;
  auto checked = qv::json::read(input, strict);

  // Checking without building gives the same verdict and the same error.
  qv::json::Reader checker(input, strict);
  bool check_ok = checker.check_value() && checker.finish();
  if (auto* e = std::get_if<qv::json::ReadError>(&checked)) {
    if (check_ok || checker.error().text() != e->text()) std::abort();
  } else if (!check_ok) {
    std::abort();
  }

  qv::json::Reader skipper(input);
  bool skipped = skipper.skip_value() && skipper.finish();

  auto* value = std::get_if<boost::json::value>(&first);
  if (value == nullptr) {
    // Refused by the plain read: the strict read refuses too. (Skipping checks less, so it may
    // still accept.)
    if (std::holds_alternative<boost::json::value>(checked)) std::abort();
    return 0;
  }
  // Accepted: skipping accepts too, and a strict acceptance builds the same value.
  if (!skipped) std::abort();
  if (auto* strict_value = std::get_if<boost::json::value>(&checked)) {
    if (*strict_value != *value) std::abort();
  }
  // A lone number converts exactly as the C library does (correctly rounded, sign of zero kept).
  if (value->is_double()) {
    std::string terminated(input);
    double expected = std::strtod(terminated.c_str(), nullptr);
    if (std::memcmp(&expected, &value->get_double(), sizeof expected) != 0) std::abort();
  }
  std::string text = qv::json::to_string(*value);
  auto again = qv::json::read(text);
  auto* second = std::get_if<boost::json::value>(&again);
  if (second == nullptr || *second != *value) std::abort();
  // The written form is canonical: writing the second reading gives the same bytes.
  if (qv::json::to_string(*second) != text) std::abort();
  return 0;
}
