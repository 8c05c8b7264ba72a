// Fuzzes the HTTP/1.1 request reader as a connection drives it: the client's bytes are parsed
// request after request from one buffer, the head under its limit and the body under its own
// once the head is whole, each request counted in a request budget. The first three bytes choose
// how the rest arrives: the size of small reads, and a cut position. The bytes are read whole,
// cut in two at that position, and in small reads; every way must give the same requests and
// the same end (see Outcome for what a head refused may differ in). Along the way: a head keeps at most kMaxHeaderFields
// fields, each a token and a value without line breaks; no body passes kBodyLimit nor differs
// from the bytes its admission hands off; and whatever becomes of the requests, the budget gets
// back every byte it counted.
#include "pep/server/h1_request_reader.h"

#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qv::pep::RequestAdmission;
using qv::pep::RequestBudget;
using qv::pep::RequestReader;
namespace http = boost::beast::http;

// The line of a check that failed is printed before the abort, for the crash's report.
void require(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check at line %d failed\n", line);
  std::abort();
}

// The connection as the admission sees it: nothing it is asked to end is acted on, as no
// request here ever waits long enough to stall.
class Holder final : public qv::pep::RequestHolder,
                     public std::enable_shared_from_this<Holder> {
 public:
  void end_stalled_request(int32_t) override {}
  std::shared_ptr<qv::pep::LoopHandle> request_loop() override { return handle; }
  std::weak_ptr<void> request_life() override { return weak_from_this(); }
  boost::asio::io_context loop;
  std::shared_ptr<qv::pep::LoopHandle> handle = std::make_shared<qv::pep::LoopHandle>(loop);
};

struct Request {
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> expect;
  bool keep_alive = false;
  uint16_t coding_refusal = 0;
  std::string body;
  bool operator==(const Request&) const = default;
};

struct Outcome {
  std::vector<Request> requests;
  // A head refused before its end: which fault is found first depends on how it arrives, as
  // the parser reads the fields of a head's first read at once and, once a read has left the
  // head short, the rest only when its end has come (a bad byte in a head that never ends is
  // "bad value" in one read and "partial message" at the client's close in several).
  bool head_refused = false;
  std::string body_error;  // how a body ended short or malformed
  bool operator==(const Outcome&) const = default;
};

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// At most this many requests of one input are read, as pipelined requests behind each other.
constexpr size_t kMaxRequests = 16;

Outcome drive(const std::vector<std::string_view>& pieces) {
  auto budget = std::make_shared<RequestBudget>(qv::pep::kDefaultRequestBudget);
  auto holder = std::make_shared<Holder>();
  Outcome o;
  std::string buf;
  size_t piece = 0;
  // What the handler was given, held as the handler would until it answers.
  std::vector<std::shared_ptr<const std::string>> handed;
  bool ended = false;
  while (!ended && o.requests.size() < kMaxRequests) {
    RequestReader r(RequestAdmission(*budget, *holder));
    r.header_limit(qv::pep::kMaxRequestHead);
    r.body_limit(boost::none);
    bool head = true;
    boost::beast::error_code ec;
    for (;;) {
      // What is buffered first, as far as the part being read.
      while (!buf.empty() && !(head ? r.is_header_done() : r.is_done())) {
        const size_t used = r.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        require(used <= buf.size());
        buf.erase(0, used);
        if (head) r.head_length += used;
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      if (ec) break;
      if (head && r.is_header_done()) {
        head = false;
        require(r.head_length <= qv::pep::kMaxRequestHead);
        r.admission.head(qv::pep::head_bytes(r.headers, r.method.size() + r.target.size()),
                         r.head_length, true);
        require(r.headers.entries().size() <= qv::pep::kMaxHeaderFields);
        for (const auto& [name, value] : r.headers.entries()) {
          require(!name.empty());
          for (unsigned char c : name) require(is_token_char(c));
          for (unsigned char c : value) require(c != '\r' && c != '\n' && c != '\0');
        }
        Request req;
        req.method = r.method;
        req.target = r.target;
        req.version = r.version;
        req.headers = r.headers.entries();
        req.expect = r.expect;
        req.keep_alive = r.keep_alive();
        if (r.has_transfer_encoding) {
          req.coding_refusal = qv::pep::transfer_coding_refusal(r.headers);
          require(req.coding_refusal == 0 || req.coding_refusal == 400 ||
                  req.coding_refusal == 501);
          // A body whose last coding is not chunked is refused whatever the codings say.
          if (!r.chunked()) req.coding_refusal = 400;
        }
        o.requests.push_back(std::move(req));
        const auto length = r.content_length();
        if (o.requests.back().coding_refusal != 0 || (length && *length > qv::pep::kBodyLimit)) {
          ended = true;  // refused from its head: the connection closes
          break;
        }
        r.body_limit(qv::pep::kBodyLimit);
        continue;
      }
      if (!head && r.is_done()) break;
      if (piece == pieces.size()) {
        // The client has closed.
        if (r.got_some()) r.put_eof(ec);
        if (!ec && !r.is_done()) ec = http::error::partial_message;
        if (!r.got_some()) ended = true;
        break;
      }
      // The read ended short: what it left is watched, as the connection's would be.
      if (head) r.admission.head(buf.size() > 0 ? buf.capacity() : 0, buf.size(), false);
      require(r.admission.wait());
      buf.append(pieces[piece++]);
    }
    if (ended && !ec) break;
    if (ec) {
      if (r.too_many_fields) require(ec == http::error::header_limit);
      if (head) {
        o.head_refused = true;
      } else {
        o.body_error = ec.message();
      }
      break;
    }
    // Whole: what the handler gets is what arrived, within the limit, and the same bytes the
    // admission counted.
    require(r.admission.judge());
    const std::string counted = r.admission.body();
    auto body = r.admission.hand_off();
    require(body != nullptr);
    require(*body == counted);
    require(body->size() <= qv::pep::kBodyLimit);
    if (const auto length = r.content_length()) require(body->size() == *length);
    o.requests.back().body = *body;
    handed.push_back(std::move(body));
    if (!o.requests.back().keep_alive) break;
  }
  handed.clear();
  // Every request has gone: nothing stays counted.
  require(budget->held() == 0);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t step = 1 + data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t cut = (data[1] | (data[2] << 8)) % (input.size() + 1);

  const Outcome whole = drive({input});
  require(drive({input.substr(0, cut), input.substr(cut)}) == whole);
  std::vector<std::string_view> reads;
  for (size_t i = 0; i < input.size(); i += step) reads.push_back(input.substr(i, step));
  require(drive(reads) == whole);
  return 0;
}
