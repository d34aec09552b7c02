/*
 * Builds a finished plain-text reply, to which the session adds the date and keep-alive before
 * sending.
 */
#include "server/handler.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "server/texts.h"

namespace lr {
namespace http = boost::beast::http;

HttpResponse PlainTextReply(unsigned status, std::string_view message) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, texts::kContentTypeText);
  res.set("X-Content-Type-Options", texts::kNoSniff);
  res.body().assign(message);
  res.body().push_back('\n');
  // Takes Content-Length from the body, so the newline must already be in.
  res.prepare_payload();
  return res;
}

}  // namespace lr
