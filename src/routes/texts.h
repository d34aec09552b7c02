// Every fixed text the HTTP surface writes.
#pragma once

#include <string_view>

namespace lr::texts {

inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoSniff = "nosniff";
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kUnableToReadBody = "Unable to read body";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInvalidJsonPrefix = "invalid json: ";
inline constexpr std::string_view kGotXml =
    "expected JSON body with push_masters_xml or push_xml, uuid, date, voucher_number, "
    "voucher_type, company_name \u2014 got XML";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

inline constexpr std::string_view kVoucherNumberRequired = "voucher_number is required";
inline constexpr std::string_view kUuidRequired = "uuid is required";
inline constexpr std::string_view kDateRequired = "date is required";
inline constexpr std::string_view kVoucherTypeRequired = "voucher_type is required";
inline constexpr std::string_view kCompanyNameRequired = "company_name is required";
inline constexpr std::string_view kPushXmlRequired = "push_xml is required";

}  // namespace lr::texts
