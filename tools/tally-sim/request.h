// Reading a request posted to Tally's port: what kind it is and the parts
// that the simulator answers from. Requests are compared by structure, not
// by bytes: element names match ignoring letter case, values are trimmed and
// Tally's reserved markers are dropped.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml.h"

namespace lr::sim {

enum class RequestKind {
  kStatus,            // GET: is Tally running
  kVoucherTypeCheck,  // a collection export of voucher types
  kDuplicateCheck,    // a collection export of vouchers
  kCollection,        // a collection export of other objects
  kVoucherRegister,   // the Voucher Register (or Day Book) data export
  kImportVouchers,    // an import holding at least one VOUCHER
  kImportMasters,     // an import of masters only
  kUnknown,           // anything else, malformed documents included
};

// "status", "voucher_type_check", "duplicate_check", "collection",
// "voucher_register", "import_vouchers", "import_masters", "unknown".
std::string_view KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(std::string_view name);

struct TallyRequest {
  RequestKind kind = RequestKind::kUnknown;
  std::string error;  // why a document could not be read (kUnknown only)
  // The older envelope: TALLYREQUEST "Import Data" or "Export Data", its
  // content under IMPORTDATA or EXPORTDATA. Tally answers its imports and
  // its refusals without an ENVELOPE, in a flat RESPONSE.
  bool classic = false;

  // Static variables (SVCURRENTCOMPANY, SVFROMDATE, RTS_KEY, ...), keyed by
  // upper-case name; values cleaned.
  std::map<std::string, std::string> statics;
  std::string Static(std::string_view name) const;

  // Collection exports.
  std::string collection_type;       // "VoucherType", "Voucher", ...
  std::vector<std::string> fetch;    // upper-case field names; "*" for all
  std::vector<std::string> filters;  // formula texts, one per FILTER
  bool filter_unresolved = false;    // a FILTER names no formula

  // Imports: the objects inside the TALLYMESSAGE elements, in order.
  std::vector<const XmlNode*> objects;

  std::shared_ptr<XmlNode> doc;  // owns what objects point into
};

// Reads a POST body.
TallyRequest ParseRequest(std::string_view body);

// Case-insensitive child lookup on request documents.
const XmlNode* FindChild(const XmlNode& node, std::string_view name);
std::vector<const XmlNode*> FindChildren(const XmlNode& node, std::string_view name);
// The cleaned text of a child found case-insensitively.
std::string ChildValue(const XmlNode& node, std::string_view name);

}  // namespace lr::sim
