// The sync endpoint's JSON request record.
#pragma once

#include <string>

namespace lr {

struct VoucherSyncRequest {
  std::string VoucherNumber;   // "voucher_number"
  std::string UUID;            // "uuid"
  std::string Date;            // "date"
  std::string VoucherType;     // "voucher_type"
  std::string CompanyName;     // "company_name"
  std::string PushXML;         // "push_xml"
  std::string PushMastersXML;  // "push_masters_xml"
};

}  // namespace lr
