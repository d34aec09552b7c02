/*
 * Builds each request in one step: the caller's values pass through XmlTextEscape, then Format
 * sets them into a template by position alone.
 */
#include "gateway/requests.h"

#include "base/format.h"
#include "gateway/texts.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

}  // namespace

std::string XmlTextEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass, so the "&" of a reference just written is not escaped again; input already
  // escaped is, "&lt;" becoming "&amp;lt;".
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BuildVoucherTypeCheckXML(std::string_view voucherType) {
  return Format(tx::kVoucherTypeCheckTemplate, {XmlTextEscape(voucherType)});
}

std::string BuildVoucherRegisterXML(std::string_view companyName, std::string_view fromDate,
                                    std::string_view toDate) {
  return Format(tx::kVoucherRegisterTemplate,
                {XmlTextEscape(companyName), XmlTextEscape(fromDate), XmlTextEscape(toDate)});
}

std::string BuildDuplicateCheckXML(std::string_view companyName, std::string_view voucherNumber,
                                   std::string_view voucherType) {
  // The order must follow the template's placeholders: company, number (RTS_KEY), type. All three
  // are strings, so a swap would still compile.
  return Format(
      tx::kDuplicateCheckTemplate,
      {XmlTextEscape(companyName), XmlTextEscape(voucherNumber), XmlTextEscape(voucherType)});
}

}  // namespace lr
