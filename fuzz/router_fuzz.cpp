// The router: path cleaning, routing replies and the gate, on hostile request
// heads.
//
// The input's first line is the request target; the rest is a method line and
// header lines. CleanPath is compared with a plain segment-stack model of the
// clean form on the raw target. The head is then put through Beast's own
// parser, as the server does, and a parsed head goes to the router built by
// RegisterRoutes: the reply must be the one the routing rules give, and only
// "/" with the key may ever reach the body.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr::fuzz {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kKey = "fuzz-key";

// The clean form by splitting into segments.
std::string ModelClean(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(stack[k]);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void CheckCleanPath(std::string_view p) {
  const std::string clean = CleanPath(p);
  Check(clean == ModelClean(p), "CleanPath matches the segment model", std::string(p));
  Check(CleanPath(clean) == clean, "the clean form is clean", clean);
  Check(!clean.empty() && clean.front() == '/', "the clean form is rooted", clean);
  Check(clean.find("//") == std::string::npos, "no repeated slash", clean);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a broken escape.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void CheckRouter(const HeadHandler& router, std::string_view raw_head) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(1 << 20);
  boost::system::error_code ec;
  try {
    parser.put(boost::asio::buffer(raw_head.data(), raw_head.size()), ec);
  } catch (const std::length_error&) {
    return;  // a field beyond 64 KiB: the server's own parser refuses it
  }
  if (ec || !parser.is_header_done()) return;
  const HttpRequestHead& head = parser.get().base();

  const HeadStep step = router(head);
  Check(step.reply.has_value() != static_cast<bool>(step.withBody), "a reply or the body");

  // The first Authorization header, found by walking every field.
  std::string_view auth;
  for (const auto& f : head) {
    if (boost::beast::iequals(f.name_string(), "authorization")) {
      auth = std::string_view(f.value().data(), f.value().size());
      break;
    }
  }
  const std::string_view method = head.method_string();
  const std::string_view target(head.target().data(), head.target().size());

  if (step.withBody) {
    Check(method == "POST", "only a POST reaches the body");
    Check(auth == kKey, "only the key reaches the body", auth);
  }
  const int status = step.reply ? static_cast<int>(step.reply->result_int()) : 0;
  Check(status == 0 || status == 200 || status == 301 || status == 400 || status == 404 ||
            status == 405,
        "a routing status", std::to_string(status));

  // Origin-form targets are checked against the routing rules in full.
  if (target.empty() || target.front() != '/') return;
  const size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  std::string path;
  if (!Unescape(raw_path, path)) {
    Check(status == 400, "a broken escape is a bad request", std::string(target));
    return;
  }
  const std::string clean = ModelClean(path);
  if (clean != path) {
    Check(status == 301, "an unclean path redirects", std::string(target));
    const auto loc = step.reply->find(http::field::location);
    Check(loc != step.reply->end(), "a redirect has a Location");
    const std::string_view location(loc->value().data(), loc->value().size());
    const size_t lq = location.find('?');
    std::string loc_path;
    Check(Unescape(location.substr(0, lq), loc_path), "the Location is well escaped",
          std::string(location));
    Check(loc_path == clean, "the Location holds the clean path", std::string(location));
    const std::string_view loc_query = lq == std::string_view::npos ? "" : location.substr(lq + 1);
    Check(loc_query == query, "the Location keeps the query", std::string(location));
    // The path is escaped; the query is kept as sent, but no control
    // character can have come through the parser into a header.
    for (const unsigned char c : location) {
      Check(c >= 0x20 && c != 0x7F, "no control character in the Location", std::string(location));
    }
    Check(step.reply->body().empty(), "a redirect has no body");
    return;
  }
  if (path != "/") {
    Check(status == 404, "another path is 404", std::string(target));
    Check(step.reply->body() == std::string(texts::kNotFound) + "\n", "404 text");
    return;
  }
  if (method != "POST" && method != "OPTIONS") {
    Check(status == 405 && step.reply->body().empty(), "another method is 405");
    Check(step.reply->find(http::field::allow) == step.reply->end(), "no Allow header");
    return;
  }
  if (method == "OPTIONS") {
    Check(status == 200 && step.reply->body().empty(), "OPTIONS is an empty 200");
    return;
  }
  if (auth == kKey) {
    Check(static_cast<bool>(step.withBody), "the key passes the gate");
    return;
  }
  Check(status == 200 && step.reply->body() == R"({"error":"unauthorized","status":0})",
        "a missing or wrong key is unauthorized", auth);
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lr::InitResponseStatusTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const lr::HeadHandler router = lr::RegisterRoutes(std::string(lr::fuzz::kKey));
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view target = in.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  lr::fuzz::CheckCleanPath(target);

  // "METHOD TARGET HTTP/1.1" then the header lines, each ended by CRLF.
  const size_t nl2 = rest.find('\n');
  std::string method(rest.substr(0, nl2));
  if (method.empty()) method = "POST";
  std::string head = method + " " + std::string(target) + " HTTP/1.1\r\n";
  std::string_view lines = nl2 == std::string_view::npos ? "" : rest.substr(nl2 + 1);
  while (!lines.empty()) {
    const size_t e = lines.find('\n');
    head.append(lines.substr(0, e));
    head.append("\r\n");
    if (e == std::string_view::npos) break;
    lines.remove_prefix(e + 1);
  }
  head.append("\r\n");
  lr::fuzz::CheckRouter(router, head);
  return 0;
}
