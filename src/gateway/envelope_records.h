// What the decoder reads of each record of a reply: for every record type, a
// table from the local names of the child elements it takes to a small
// handler, looked up once per element whose parent is a record. A child no
// table names is skipped whole; among a record's children, each name is in
// its table at most once.
//
// The handlers act through the decoder, whose type is the tables' Reader;
// it gives them:
//   BeginLeaf(LeafKind, void* field)    the element's text goes to field;
//   OpenRecord(RecordKind, void* record, const ChildElement&, VoucherGroup)
//                                       the element is a record of its own;
//   StartMessage(std::vector<TallyMessage>&, const ChildElement&, VoucherGroup)
//   StartVoucher(TallyVoucher&, const ChildElement&)
//   StartCollectionVoucher(Collection&, const ChildElement&)
//                                       a message or a voucher opens (with a
//                                       sink they are read outside the list).
// A handler returns whether it took the element; false skips it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/envelope_voucher.h"

namespace lr::decode_detail {

// ---- Names.

struct QName {
  std::string_view prefix;
  std::string_view local;
};

// "p:l" with exactly one colon and both parts non-empty has a prefix; any
// other name is all local name.
inline QName SplitName(std::string_view s) {
  const size_t c = s.find(':');
  if (c == std::string_view::npos || c == 0 || c + 1 == s.size() ||
      s.find(':', c + 1) != std::string_view::npos) {
    return {{}, s};
  }
  return {s.substr(0, c), s.substr(c + 1)};
}

// ---- Records and fields.

enum class RecordKind : uint8_t {
  Envelope,
  Header,
  Body,
  Data,
  ImportResult,
  RequestData,
  Message,
  Collection,
  Voucher,  // its children fill the voucher's raw record (VoucherFields)
  KeyList,
  VoucherType,
  Company,
  Response,  // the classic import reply's RESPONSE document element
};

// FirstText: an optional text that keeps the first text that is not blank.
enum class LeafKind : uint8_t { Text, OptText, FirstText, Int, OptInt, Float };

// The group that many places after a DATA's own (its COLLECTION's): its
// messages one after it, its REQUESTDATA's messages two.
constexpr VoucherGroup Within(VoucherGroup data, int offset) {
  return static_cast<VoucherGroup>(static_cast<int>(data) + offset);
}

// A child element of a record, as its handler sees it.
struct ChildElement {
  QName name;
  const char** atts;   // expat's: name, value, ..., nullptr
  size_t nsMark;       // the namespace bindings before its declarations
  VoucherGroup group;  // the parent record's
};

template <class Reader>
using ChildHandler = bool (*)(Reader&, void* record, const ChildElement&);

template <class Reader>
struct ChildRule {
  std::string_view name;
  ChildHandler<Reader> take;
};

namespace rules {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// The field a member pointer names in a record given untyped.
template <auto Field>
auto& FieldOf(void* record) {
  using Record = typename MemberOf<decltype(Field)>::Record;
  return static_cast<Record*>(record)->*Field;
}

// An optional record is made when its element is first met.
template <class T>
T& Made(T& record) {
  return record;
}
template <class T>
T& Made(std::optional<T>& record) {
  if (!record) record.emplace();
  return *record;
}

// Where the vouchers of a record opened by a child stand, from its parent's.
constexpr VoucherGroup SameGroup(VoucherGroup parent) { return parent; }
template <int Offset>
constexpr VoucherGroup After(VoucherGroup parent) {
  return Within(parent, Offset);
}
template <VoucherGroup Group>
constexpr VoucherGroup Fixed(VoucherGroup) {
  return Group;
}

template <auto Field, LeafKind Kind, class Reader>
bool Leaf(Reader& reader, void* record, const ChildElement&) {
  reader.BeginLeaf(Kind, &FieldOf<Field>(record));
  return true;
}

template <auto Field, RecordKind Kind, auto Group, class Reader>
bool Open(Reader& reader, void* record, const ChildElement& child) {
  reader.OpenRecord(Kind, &Made(FieldOf<Field>(record)), child, Group(child.group));
  return true;
}

// An item of a list whose text is the item (a key of a key list).
template <auto List, class Reader>
bool TextItem(Reader& reader, void* record, const ChildElement&) {
  auto& list = FieldOf<List>(record);
  list.emplace_back();
  reader.BeginLeaf(LeafKind::Text, &list.back());
  return true;
}

// A record of a list that also reads its NAME attribute (a company, a
// voucher type).
template <auto List, auto NameAttr, RecordKind Kind, class Reader>
bool NamedItem(Reader& reader, void* record, const ChildElement& child) {
  auto& item = FieldOf<List>(record).emplace_back();
  for (const char** a = child.atts; *a != nullptr; a += 2) {
    if (SplitName(a[0]).local == "NAME") item.*NameAttr = a[1];
  }
  reader.OpenRecord(Kind, &item, child, child.group);
  return true;
}

template <auto List, auto Group, class Reader>
bool Message(Reader& reader, void* record, const ChildElement& child) {
  reader.StartMessage(FieldOf<List>(record), child, Group(child.group));
  return true;
}

template <class Reader>
bool MessageVoucher(Reader& reader, void* record, const ChildElement& child) {
  reader.StartVoucher(static_cast<TallyMessage*>(record)->Voucher, child);
  return true;
}

template <class Reader>
bool CollectionVoucher(Reader& reader, void* record, const ChildElement& child) {
  reader.StartCollectionVoucher(*static_cast<Collection*>(record), child);
  return true;
}

// A counter of the classic import reply: read, and the reply has counters.
template <auto Counter, class Reader>
bool ResponseCounter(Reader& reader, void* record, const ChildElement&) {
  auto& response = *static_cast<ClassicResponse*>(record);
  response.HasCounters = true;
  reader.BeginLeaf(LeafKind::Int, &(response.Counts.*Counter));
  return true;
}

// A counter of the classic import reply that is counted, not read.
template <class Reader>
bool CountedOnly(Reader&, void* record, const ChildElement&) {
  static_cast<ClassicResponse*>(record)->HasCounters = true;
  return false;
}

}  // namespace rules

// ---- The tables, one per record type.

template <class R>
inline constexpr ChildRule<R> kEnvelopeRules[] = {
    {"HEADER", &rules::Open<&Envelope::Header, RecordKind::Header, rules::SameGroup, R>},
    {"BODY", &rules::Open<&Envelope::Body, RecordKind::Body, rules::SameGroup, R>},
};

template <class R>
inline constexpr ChildRule<R> kHeaderRules[] = {
    {"VERSION", &rules::Leaf<&TallyHeader::Version, LeafKind::Text, R>},
    {"STATUS", &rules::Leaf<&TallyHeader::Status, LeafKind::Float, R>},
    {"TALLYREQUEST", &rules::Leaf<&TallyHeader::TallyRequest, LeafKind::Text, R>},
    {"TYPE", &rules::Leaf<&TallyHeader::Type, LeafKind::Text, R>},
    {"ID", &rules::Leaf<&TallyHeader::ID, LeafKind::Text, R>},
};

// DESC is not here: TallyDesc keeps nothing, so its content is read past.
template <class R>
inline constexpr ChildRule<R> kBodyRules[] = {
    {"DATA", &rules::Open<&TallyBody::Data, RecordKind::Data,
                          rules::Fixed<VoucherGroup::kDataCollection>, R>},
    {"IMPORTDATA", &rules::Open<&TallyBody::ImportData, RecordKind::Data,
                                rules::Fixed<VoucherGroup::kImportCollection>, R>},
};

template <class R>
inline constexpr ChildRule<R> kDataRules[] = {
    {"LINEERROR", &rules::Leaf<&Data::LineError, LeafKind::OptText, R>},
    {"ERRORS", &rules::Leaf<&Data::Errors, LeafKind::OptInt, R>},
    {"IMPORTRESULT",
     &rules::Open<&Data::ImportResult, RecordKind::ImportResult, rules::SameGroup, R>},
    {"REQUESTDATA", &rules::Open<&Data::RequestData, RecordKind::RequestData, rules::After<2>, R>},
    {"COLLECTION", &rules::Open<&Data::Collection, RecordKind::Collection, rules::SameGroup, R>},
    {"TALLYMESSAGE", &rules::Message<&Data::TallyMessages, rules::After<1>, R>},
};

// Tally's import counters, by name.
template <class R>
inline constexpr ChildRule<R> kImportResultRules[] = {
    {"CREATED", &rules::Leaf<&ImportResult::Created, LeafKind::Int, R>},
    {"ALTERED", &rules::Leaf<&ImportResult::Altered, LeafKind::Int, R>},
    {"DELETED", &rules::Leaf<&ImportResult::Deleted, LeafKind::Int, R>},
    {"COMBINED", &rules::Leaf<&ImportResult::Combined, LeafKind::Int, R>},
    {"IGNORED", &rules::Leaf<&ImportResult::Ignored, LeafKind::Int, R>},
    {"ERRORS", &rules::Leaf<&ImportResult::Errors, LeafKind::Int, R>},
    {"CANCELLED", &rules::Leaf<&ImportResult::Cancelled, LeafKind::Int, R>},
    {"EXCEPTIONS", &rules::Leaf<&ImportResult::Exceptions, LeafKind::Int, R>},
};

template <class R>
inline constexpr ChildRule<R> kRequestDataRules[] = {
    {"TALLYMESSAGE", &rules::Message<&RequestData::TallyMessages, rules::SameGroup, R>},
};

template <class R>
inline constexpr ChildRule<R> kMessageRules[] = {
    {"VOUCHER", &rules::MessageVoucher<R>},
};

template <class R>
inline constexpr ChildRule<R> kCollectionRules[] = {
    {"VOUCHER", &rules::CollectionVoucher<R>},
    {"COMPANY",
     &rules::NamedItem<&Collection::Companies, &TallyCompany::Name, RecordKind::Company, R>},
    {"VOUCHERTYPE", &rules::NamedItem<&Collection::VoucherTypes, &TallyVoucherType::NameAttr,
                                      RecordKind::VoucherType, R>},
};

// The voucher's children fill its raw record. The unprefixed key list is the
// earlier field and takes any prefix, so every TORVERPKEY.LIST lands in it,
// "UDF:" or not; the UDF list after it (namespace UDF only) is never reached
// by decoding.
template <class R>
inline constexpr ChildRule<R> kVoucherRules[] = {
    {"REMOTEID", &rules::Leaf<&VoucherFields::RemoteIDElem, LeafKind::Text, R>},
    {"VOUCHERNUMBER", &rules::Leaf<&VoucherFields::VoucherNumber, LeafKind::Text, R>},
    {"GUID", &rules::Leaf<&VoucherFields::GUID, LeafKind::Text, R>},
    {"ISINVOICE", &rules::Leaf<&VoucherFields::IsInvoice, LeafKind::Text, R>},
    {"DATE", &rules::Leaf<&VoucherFields::Date, LeafKind::Text, R>},
    {"NARRATION", &rules::Leaf<&VoucherFields::Narration, LeafKind::Text, R>},
    {"ISCOSTCENTRE", &rules::Leaf<&VoucherFields::IsCostCenter, LeafKind::Text, R>},
    {"VOUCHERTYPENAME", &rules::Leaf<&VoucherFields::VoucherType, LeafKind::Text, R>},
    {"PARTYNAME", &rules::Leaf<&VoucherFields::PartyName, LeafKind::OptText, R>},
    {"TORVERPKEY.LIST",
     &rules::Open<&VoucherFields::TorvErpKeyList, RecordKind::KeyList, rules::SameGroup, R>},
};

template <class R>
inline constexpr ChildRule<R> kKeyListRules[] = {
    {"TORVERPKEY", &rules::TextItem<&TallyKeyList::Keys, R>},
};

template <class R>
inline constexpr ChildRule<R> kVoucherTypeRules[] = {
    {"NAME", &rules::Leaf<&TallyVoucherType::Name, LeafKind::Text, R>},
};

template <class R>
inline constexpr ChildRule<R> kCompanyRules[] = {
    {"TDLSTATUS", &rules::Leaf<&TallyCompany::TdlStatus, LeafKind::Text, R>},
};

template <class R>
inline constexpr ChildRule<R> kResponseRules[] = {
    {"CREATED", &rules::ResponseCounter<&ImportResult::Created, R>},
    {"ALTERED", &rules::ResponseCounter<&ImportResult::Altered, R>},
    {"DELETED", &rules::ResponseCounter<&ImportResult::Deleted, R>},
    {"COMBINED", &rules::ResponseCounter<&ImportResult::Combined, R>},
    {"IGNORED", &rules::ResponseCounter<&ImportResult::Ignored, R>},
    {"ERRORS", &rules::ResponseCounter<&ImportResult::Errors, R>},
    {"CANCELLED", &rules::ResponseCounter<&ImportResult::Cancelled, R>},
    {"EXCEPTIONS", &rules::ResponseCounter<&ImportResult::Exceptions, R>},
    {"LASTVCHID", &rules::CountedOnly<R>},
    {"LASTMID", &rules::CountedOnly<R>},
    {"LINEERROR", &rules::Leaf<&ClassicResponse::LineError, LeafKind::FirstText, R>},
};

template <class R, size_t N>
ChildHandler<R> FindIn(const ChildRule<R> (&table)[N], std::string_view local) {
  for (const ChildRule<R>& rule : table) {
    if (rule.name == local) return rule.take;
  }
  return nullptr;
}

// The handler a record of this kind has for a child of this local name, or
// nullptr.
template <class R>
ChildHandler<R> FindChildRule(RecordKind kind, std::string_view local) {
  switch (kind) {
    case RecordKind::Envelope:
      return FindIn(kEnvelopeRules<R>, local);
    case RecordKind::Header:
      return FindIn(kHeaderRules<R>, local);
    case RecordKind::Body:
      return FindIn(kBodyRules<R>, local);
    case RecordKind::Data:
      return FindIn(kDataRules<R>, local);
    case RecordKind::ImportResult:
      return FindIn(kImportResultRules<R>, local);
    case RecordKind::RequestData:
      return FindIn(kRequestDataRules<R>, local);
    case RecordKind::Message:
      return FindIn(kMessageRules<R>, local);
    case RecordKind::Collection:
      return FindIn(kCollectionRules<R>, local);
    case RecordKind::Voucher:
      return FindIn(kVoucherRules<R>, local);
    case RecordKind::KeyList:
      return FindIn(kKeyListRules<R>, local);
    case RecordKind::VoucherType:
      return FindIn(kVoucherTypeRules<R>, local);
    case RecordKind::Company:
      return FindIn(kCompanyRules<R>, local);
    case RecordKind::Response:
      return FindIn(kResponseRules<R>, local);
  }
  return nullptr;
}

}  // namespace lr::decode_detail
