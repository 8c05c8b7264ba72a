// Fuzzes the upstream response reader. The first five bytes choose how the rest is read: bit 0
// of the first whether the upstream closes after it, bits 1-2 a ready-made start put in front
// (so that an empty corpus soon reaches the bodies), the rest of it the size of small reads,
// the next four two cut positions. The response is read whole, cut in three at those
// positions, and in small reads; every way must give the same head, body, end and leftover
// bytes. Along the way:
// body bytes are input bytes and never more than were given, the head comes once and before
// any body, and Done and Error are final.
#include "pep/upstream/response_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qv::pep::ResponseParser;
using Step = ResponseParser::Step;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  int heads = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Step end = Step::More;
  bool at_eof = false;
  std::string rest;  // unread input after Done
  bool reusable = false;
  bool started = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Outcome drive(const std::vector<std::string_view>& pieces, bool close) {
  ResponseParser p;
  Outcome o;
  std::string buffer;
  size_t given = 0;
  size_t piece = 0;
  while (piece < pieces.size() && o.end == Step::More) {
    buffer.append(pieces[piece]);
    given += pieces[piece].size();
    ++piece;
    std::string_view in = buffer;
    for (;;) {
      const std::string_view before = in;
      std::string_view data;
      const Step s = p.next(in, data);
      // Only ever takes from the front.
      require(in.size() <= before.size());
      require(in.empty() || in.data() + in.size() == before.data() + before.size());
      if (s == Step::More) {
        // Past the final head nothing is held back.
        require(o.heads == 0 || in.empty());
        break;
      }
      if (s == Step::Head) {
        require(o.heads == 0);
        ++o.heads;
        o.status = p.status();
        require(o.status >= 200 && o.status <= 999);
        for (const auto& [name, value] : p.headers().entries()) {
          require(!name.empty());
          for (unsigned char c : name) require(is_token_char(c));
          for (unsigned char c : value) require(c >= 0x20 ? c != 0x7f : c == '\t');
          require(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                    value.back() != ' ' && value.back() != '\t'));
        }
        o.headers = p.headers().entries();
      } else if (s == Step::Data) {
        require(o.heads == 1);
        require(!data.empty());
        const char* end = before.data() + before.size();
        require(data.data() >= before.data() && data.data() + data.size() <= end);
        require(in.size() == static_cast<size_t>(end - (data.data() + data.size())));
        o.body.append(data);
        require(o.body.size() <= given);
      } else {
        require(s == Step::Done || s == Step::Error);
        o.end = s;
        break;
      }
    }
    buffer = std::string(in);
  }
  if (o.end == Step::More && close) {
    o.end = p.eof();
    require(o.end == Step::Done || o.end == Step::Error);
    o.at_eof = true;
  }
  std::string left = buffer;
  for (; piece < pieces.size(); ++piece) left.append(pieces[piece]);
  o.reusable = p.reusable();
  o.started = p.started();
  o.error = p.error();
  require((o.end == Step::Error) == !o.error.empty());
  if (o.end == Step::Done) {
    require(o.heads == 1);
    if (o.status == 204 || o.status == 304) require(o.body.empty());
    o.rest = left;
  }
  if (o.end == Step::Error) require(!o.reusable);
  if (o.end != Step::More) {
    std::string_view in = left, data;
    require(p.next(in, data) == o.end);
    require(in.size() == left.size());
    require(p.eof() == o.end);
    require(p.next(in, data) == o.end);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static constexpr std::string_view kStarts[] = {
      "",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n",
  };
  const bool close = (data[0] & 1) != 0;
  const std::string_view start = kStarts[(data[0] >> 1) & 3];
  const size_t step = 1 + (data[0] >> 3);
  std::string text(start);
  text.append(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::string_view input = text;
  size_t a = (data[1] | (data[2] << 8)) % (input.size() + 1);
  size_t b = (data[3] | (data[4] << 8)) % (input.size() + 1);
  if (a > b) std::swap(a, b);

  const Outcome whole = drive({input}, close);
  require(whole.body.size() <= input.size());
  require(drive({input.substr(0, a), input.substr(a, b - a), input.substr(b)}, close) == whole);
  std::vector<std::string_view> reads;
  for (size_t i = 0; i < input.size(); i += step) reads.push_back(input.substr(i, step));
  require(drive(reads, close) == whole);
  return 0;
}
