// Every way of writing a JSON string gives the bytes of a plain one-byte-at-a-time escaper, for
// any input bytes (control characters, quotes, bytes that are not UTF-8) at any length.
#include "base/json_write.h"
#include "base/tests/reference_escape.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string want = qv::json::reference::escaped(input);

  std::string out = "prefix";
  qv::json::write_string(out, input);
  if (out != "prefix" + want) std::abort();

  // Appended twice by one appender, the first time with room made before.
  std::string appended = "p";
  {
    qv::json::Appender a(appended);
    a.room(size % 97);
    a.string(input);
    a.string(input);
  }
  if (appended != "p" + want + want) std::abort();

  // Into kept storage, sized by the input's first byte.
  std::string storage(size == 0 ? 0 : data[0], '#');
  qv::json::Appender kept(storage, qv::json::Appender::Room::Keep);
  kept.string(input);
  if (kept.written() != want) std::abort();

  const boost::json::value v = boost::json::array{boost::json::string(input), nullptr};
  const std::string text = qv::json::to_string(v);
  if (text != "[" + want + ",null]") std::abort();

  // A JSON text escaped as the content of a string, straight from its value or from its text.
  const boost::json::value nested =
      boost::json::object{{input, v}, {"k", boost::json::string(input)}};
  const std::string nested_want = qv::json::reference::escaped(qv::json::to_string(nested));
  std::string inner;
  {
    qv::json::Appender a(inner);
    a.escaped_json(nested);
    a.escaped(input);
  }
  if (inner != nested_want.substr(1, nested_want.size() - 2) + want.substr(1, want.size() - 2)) {
    std::abort();
  }
  return 0;
}
