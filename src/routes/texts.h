// Every fixed text the HTTP surface writes. The content type and the
// "nosniff" of its plain-text and JSON replies are the server's
// (server/texts.h), as the server makes plain-text replies of its own.
#pragma once

#include <string_view>

#include "server/texts.h"

namespace lr::texts {

inline constexpr std::string_view kNotFound = "404 page not found";
// A request target that cannot be read as a URL.
inline constexpr std::string_view kMalformedTarget = "400 Bad Request";
inline constexpr std::string_view kUnableToReadBody = "Unable to read body";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInvalidJson = "invalid json: %s";
inline constexpr std::string_view kGotXml =
    "expected JSON body with push_masters_xml or push_xml, uuid, date, voucher_number, "
    "voucher_type, company_name \u2014 got XML";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
// The first byte that cannot continue a JSON document, and where it stands:
// "invalid character 'x' looking for beginning of value".
inline constexpr std::string_view kInvalidCharacter = "invalid character %s %s";
// Where a byte stands inside a literal: "in literal true (expecting 'r')".
inline constexpr std::string_view kInLiteral = "in literal %s (expecting %s)";
// A value of the wrong kind: "json: cannot unmarshal number into value of
// type VoucherSyncRequest", or into one of its fields.
inline constexpr std::string_view kCannotUnmarshal =
    "json: cannot unmarshal %s into value of type VoucherSyncRequest";
inline constexpr std::string_view kCannotUnmarshalField =
    "json: cannot unmarshal %s into field VoucherSyncRequest.%s of type string";

inline constexpr std::string_view kVoucherNumberRequired = "voucher_number is required";
inline constexpr std::string_view kUuidRequired = "uuid is required";
inline constexpr std::string_view kDateRequired = "date is required";
inline constexpr std::string_view kVoucherTypeRequired = "voucher_type is required";
inline constexpr std::string_view kCompanyNameRequired = "company_name is required";
inline constexpr std::string_view kPushXmlRequired = "push_xml is required";

}  // namespace lr::texts
