/*
 * Decides from a request's head whether it is refused here or goes on, and builds the replies. The
 * handler from RegisterRoutes splits the target into a decoded path and a raw query, then checks
 * target, clean form, path and method in that order; the first check that fails decides the reply.
 * POST and OPTIONS on the root path pass to the handler that CheckAuth makes around VoucherSync. A
 * refusal carries its RequestNote out in the HeadStep, while a result map becomes a JSON body
 * whose verdict JsonReply copies into the note.
 */
#include "routes/routes.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "base/hex.h"
#include "base/json_text.h"
#include "routes/texts.h"

namespace lr {
namespace http = boost::beast::http;

namespace {

// Percent-encodes what may not stand in a path as written in a Location.
std::string EscapePath(std::string_view path) {
  // The percent sign is not among the kept bytes, so a decoded one is escaped again: /a%b becomes
  // /a%25b. A question mark is escaped too, so it cannot begin a query.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The request path, percent-decoded, and the raw query. False when the
// target cannot be read as a URL.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  // Absolute form: scheme://authority/path?query
  if (const size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    const size_t slash = target.find('/', scheme + 3);
    const size_t qmark = target.find('?', scheme + 3);
    const size_t start = std::min(slash, qmark);
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  const size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path.clear();
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path.push_back(rawPath[i]);
      continue;
    }
    // Two bytes must follow the percent sign: in /%4, i is 1 and i + 2 reaches the size 3, so the
    // target is refused.
    if (i + 2 >= rawPath.size()) return false;
    const int hi = HexDigitValue(rawPath[i + 1]);
    const int lo = HexDigitValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

HttpResponse EmptyReply(http::status status, unsigned version) {
  HttpResponse res{status, version};
  res.content_length(0);
  return res;
}

}  // namespace

// Copies the path element by element, dropping empty and single-dot ones and letting a double dot
// remove the element before it: /a/./b//../c/ gives /a/c/. An empty path gives the root.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical clean of a rooted path.
  std::string out;
  out.reserve(in.size());
  const size_t n = in.size();
  size_t r = 1;
  out.push_back('/');
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      // Back up to the previous slash, never above the root.
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        // The slash before the removed element goes too, unless it is the root's, because the next
        // element writes its own.
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (r < n && in[r] != '/') out.push_back(in[r++]);
    }
  }
  // The loop drops a trailing slash, so it is restored here; /a/../ has already become the root
  // and gets no second one.
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string EncodeResultJSON(const ResultMap& result) {
  // The members in the byte order of their keys: "error" before "status".
  std::string out = "{";
  AppendJsonString(out, StatusToString(ResError));
  out.push_back(':');
  AppendJsonString(out, result.Error);
  out.push_back(',');
  AppendJsonString(out, StatusToString(ResStatus));
  out.push_back(':');
  out += std::to_string(result.Status);
  out.push_back('}');
  return out;
}

HttpResponse WriteJson(const ResultMap& result) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, texts::kContentTypeText);
  res.body() = EncodeResultJSON(result);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  return res;
}

HttpResponse JsonReply(const ResultMap& result, RequestNote& note) {
  note.status = result.Status;
  note.error = result.Error;
  return WriteJson(result);
}

HeadHandler RegisterRoutes(std::string key, PipelineOptions pipeline) {
  HeadHandler root = CheckAuth(std::move(key), [pipeline = std::move(pipeline)](
                                                   const HttpRequestHead& head, RequestBody body) {
    return VoucherSync(head, std::move(body), pipeline);
  });
  return [root](const HttpRequestHead& head) -> HeadStep {
    using Kind = RequestNote::Kind;
    auto refuse = [](HttpResponse res, Kind kind, RequestNote note = {}) {
      note.kind = kind;
      return HeadStep{std::move(res), {}, std::move(note)};
    };
    std::string path, query;
    RequestNote note;
    if (!SplitTarget(head.target(), path, query)) {
      // The reply is built first because TextReply writes its text into note, which the next line
      // moves away.
      HttpResponse res = TextReply(400, texts::kMalformedTarget, note);
      return refuse(std::move(res), Kind::kRefusedRoute, std::move(note));
    }
    // The decoded path is compared, so /%2e, read as /., is redirected to the root. This comes
    // before the path check: /x/../y gets a 301 to /y, not a 404. The query is appended as it was
    // sent, without a second escaping.
    if (const std::string clean = CleanPath(path); clean != path) {
      HttpResponse res = EmptyReply(http::status::moved_permanently, head.version());
      std::string location = EscapePath(clean);
      if (!query.empty()) location += "?" + query;
      res.set(http::field::location, location);
      return refuse(std::move(res), Kind::kRefusedRoute);
    }
    if (path != "/") {
      HttpResponse res = TextReply(404, texts::kNotFound, note);
      return refuse(std::move(res), Kind::kRefusedRoute, std::move(note));
    }
    const std::string_view method = head.method_string();
    if (method != "POST" && method != "OPTIONS") {
      return refuse(EmptyReply(http::status::method_not_allowed, head.version()),
                    Kind::kRefusedMethod);
    }
    return root(head);
  };
}

}  // namespace lr
