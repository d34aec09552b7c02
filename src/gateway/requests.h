// The system's own export requests to Tally: the fixed templates of texts.h
// with the caller's values, XML-escaped, in their places.
#pragma once

#include <string>
#include <string_view>

namespace lr {

// "&" "<" ">" and '"' replaced by references, in that order; the apostrophe
// is left as it is.
std::string XmlTextEscape(std::string_view s);

std::string BuildVoucherTypeCheckXML(std::string_view voucherType);
std::string BuildVoucherRegisterXML(std::string_view companyName, std::string_view fromDate,
                                    std::string_view toDate);
std::string BuildDuplicateCheckXML(std::string_view companyName, std::string_view voucherNumber,
                                   std::string_view voucherType);

}  // namespace lr
