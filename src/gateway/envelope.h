// The records a Tally reply's ENVELOPE document decodes into, and the
// classic import reply's RESPONSE document beside them (the decoding itself
// is reply_unmarshal.h's StreamingUnmarshal), and the vouchers listed from
// them.
//
// Records are plain values; every decode fills a fresh Envelope owned by the
// caller. All functions here are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr {

// An element name as read: namespace (the URI the prefix is bound to, or for
// an undeclared prefix the prefix itself; for an unprefixed name the default
// namespace in scope, usually none) and local name.
struct XmlName {
  std::string Space;
  std::string Local;
};

struct TallyHeader {
  std::string Version;
  double Status = 0;  // a float, not an integer: "1.0" reads as 1
  std::string TallyRequest;
  std::string Type;
  std::string ID;
};

// DESC: its content is read past and kept nowhere.
struct TallyDesc {};

struct TallyKeyList {
  std::vector<std::string> Keys;
};

struct TallyVoucher {
  std::string RemoteID;  // attribute REMOTEID, else child REMOTEID; trimmed
  std::string ObjView;
  std::string VoucherNumber;
  std::string GUID;
  std::string IsInvoice;
  std::string Date;
  std::string Narration;
  std::string IsCostCenter;  // element ISCOSTCENTRE
  std::string VoucherType;   // element VOUCHERTYPENAME
  std::optional<std::string> PartyName;
  std::string Action;
  TallyKeyList TorvErpKeyList;          // TORVERPKEY.LIST / TORVERPKEY
  TallyKeyList TorvErpKeyListPrefixed;  // UDF:TORVERPKEY.LIST / UDF:TORVERPKEY

  // The voucher's ERP key: the first non-blank key of TorvErpKeyList, else of
  // TorvErpKeyListPrefixed, else the key found by the pattern search; trimmed,
  // possibly empty.
  std::string TorvErpKey() const;

  // Internal: the key the pattern search found in the voucher's inner XML.
  std::string torvErpKeyFallback;
};

struct TallyVoucherType {
  std::string NameAttr;  // attribute NAME
  std::string Name;      // child NAME
};

struct TallyCompany {
  std::string Name;  // attribute NAME
  std::string TdlStatus;
};

struct Collection {
  std::vector<TallyVoucher> Vouchers;
  std::vector<TallyCompany> Companies;
  std::vector<TallyVoucherType> VoucherTypes;
};

struct TallyMessage {
  XmlName XMLName;
  TallyVoucher Voucher;  // empty when the message has no VOUCHER child
};

struct RequestData {
  std::vector<TallyMessage> TallyMessages;
};

struct ImportResult {
  int64_t Created = 0;
  int64_t Altered = 0;
  int64_t Deleted = 0;
  int64_t Combined = 0;
  int64_t Ignored = 0;
  int64_t Errors = 0;
  int64_t Cancelled = 0;
  int64_t Exceptions = 0;
};

// The shape of both DATA and IMPORTDATA.
struct Data {
  std::optional<std::string> LineError;
  std::optional<int64_t> Errors;
  std::optional<lr::ImportResult> ImportResult;
  std::optional<lr::RequestData> RequestData;
  std::optional<lr::Collection> Collection;
  std::vector<TallyMessage> TallyMessages;
};

struct TallyBody {
  TallyDesc Desc;
  lr::Data Data;
  std::optional<lr::Data> ImportData;
};

// Tally's answer to the classic import envelope ("Import Data" with
// IMPORTDATA/REQUESTDATA): no ENVELOPE, but a RESPONSE document whose
// children are the import counters, and LINEERROR when Tally refuses.
struct ClassicResponse {
  lr::ImportResult Counts;   // CREATED ... EXCEPTIONS, as in IMPORTRESULT
  bool HasCounters = false;  // a counter child (LASTVCHID and LASTMID too)
  // The first LINEERROR whose text is not blank, as read.
  std::optional<std::string> LineError;
};

struct Envelope {
  XmlName XMLName;
  TallyHeader Header;
  TallyBody Body;
  // Set only when the reply is no ENVELOPE but a well-formed RESPONSE
  // document of elements (no text of its own) with a counter or a non-blank
  // LINEERROR child; the decoding still fails then (the document element is
  // not ENVELOPE).
  std::optional<ClassicResponse> Classic;
};

// Every voucher of the envelope, copied, in this order: DATA's COLLECTION,
// DATA's messages, DATA's REQUESTDATA messages, then the same three of
// IMPORTDATA. Nothing is filtered or merged.
std::vector<TallyVoucher> RegisterVouchers(const Envelope& envelope);
// The same, taking the vouchers out of an envelope no longer needed.
std::vector<TallyVoucher> RegisterVouchers(Envelope&& envelope);

// Compiles the gateway's patterns (the voucher key's search) ahead of their
// first use, for a program that wants the cost out of what it times;
// idempotent. Nothing needs it: they are built safely on first use.
void InitGatewayPatterns();

}  // namespace lr
