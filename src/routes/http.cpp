/*
 * Builds plain-text replies, and for TextReply also notes the message in the request's record.
 */
#include "routes/http.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "routes/texts.h"

namespace lr {
namespace http = boost::beast::http;

HttpResponse PlainTextReply(unsigned status, std::string_view message) {
  // 11 is Beast's notation for HTTP/1.1.
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, texts::kContentTypeText);
  res.set("X-Content-Type-Options", texts::kNoSniff);
  res.body().assign(message);
  res.body().push_back('\n');
  // Sets Content-Length from the body, so it must follow the last change to it.
  res.prepare_payload();
  return res;
}

HttpResponse TextReply(unsigned status, std::string_view message, RequestRecord& record) {
  record.status.reset();
  record.error.assign(message);
  return PlainTextReply(status, message);
}

}  // namespace lr
