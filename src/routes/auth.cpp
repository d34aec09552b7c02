#include <boost/beast/http/field.hpp>

#include "gateway/result.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr {
namespace http = boost::beast::http;

namespace {

// Byte-for-byte equality whose running time does not depend on where the
// texts first differ, so the key cannot be guessed a byte at a time.
bool ConstantTimeEquals(std::string_view given, std::string_view key) {
  unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    const char k = key.empty() ? '\0' : key[i % key.size()];
    diff |= static_cast<unsigned char>(given[i] ^ k);
  }
  return diff == 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadHandler CheckAuth(std::string key, BodyHandler next) {
  return [key = std::move(key), next = std::move(next)](const HttpRequestHead& head) -> HeadStep {
    HeadStep step;
    if (head.method_string() == "OPTIONS") {
      HttpResponse res{http::status::ok, head.version()};
      res.content_length(0);
      step.reply = std::move(res);
      NoteOf(step.Note).kind = RequestNote::Kind::kOptions;
      return step;
    }
    // The first Authorization header, if several.
    std::string_view given;
    if (const auto it = head.find(http::field::authorization); it != head.end()) {
      given = TrimBlanks(std::string_view(it->value().data(), it->value().size()));
    }
    if (!given.empty() && ConstantTimeEquals(given, key)) {
      step.withBody = next;
      return step;
    }
    RequestNote& note = NoteOf(step.Note);
    step.reply = JsonReply(simpleOutput(0, std::string(texts::kUnauthorized)), note);
    note.kind = RequestNote::Kind::kRefusedGate;
    return step;
  };
}

}  // namespace lr
