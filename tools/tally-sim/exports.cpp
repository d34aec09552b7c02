/*
 * Builds the XML replies that read the books: collections, whose fields and filters the request
 * chooses, and the voucher register, whose layout is fixed. AnswerCollection checks the company,
 * then WriteCollectionBody walks the objects of the type asked for, tests each against the filter
 * and writes those that pass. AnswerRegister picks vouchers by date, sorts them and writes them in
 * full. Nothing here changes the books, and pointers into them are used only within the call, so
 * the caller must keep the books still until the reply is returned.
 */
#include "exports.h"

#include <algorithm>

#include "base/unicode.h"
#include "formula.h"
#include "replies.h"
#include "texts.h"
#include "util.h"

namespace lr::sim {
namespace {

using Attrs = XmlWriter::Attrs;

// The comparison is exact, case included, unlike the field names in filters, which are matched
// with EqualFold.
bool Fetches(const TallyRequest& req, std::string_view field) {
  for (const auto& f : req.fetch)
    if (f == "*" || f == field) return true;
  return false;
}

// The fields to write, in the order asked for ("*" stands for all of them).
std::vector<std::string_view> FieldsToWrite(const TallyRequest& req,
                                            std::initializer_list<std::string_view> known) {
  // The views returned come from known, not from the request. Callers pass string literals, so the
  // views stay valid after the list itself is gone.
  std::vector<std::string_view> out;
  for (const auto& f : req.fetch) {
    // A "*" anywhere replaces what was gathered so far, so the fields come in the order of known.
    if (f == "*") return std::vector<std::string_view>(known);
    // Names not in known are dropped and repeats count once: GUID, PARENT, GUID, FOO gives GUID,
    // PARENT.
    for (std::string_view k : known)
      if (f == k && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

void WriteLanguageName(XmlWriter* w, std::string_view name) {
  w->Open("LANGUAGENAME.LIST");
  w->Open("NAME.LIST", {{"TYPE", "String"}});
  w->Leaf("NAME", name);
  w->Close("NAME.LIST");
  w->RawLeaf("LANGUAGEID", text::kLanguageId, {{"TYPE", "Number"}});
  w->Close("LANGUAGENAME.LIST");
}

// A group directly under the primary group, and a voucher type that is its own parent, get the
// reserved mark in front of the parent's name. That text goes through RawLeaf, so the name has to
// be escaped here; a "&" in it would otherwise break the XML.
void WriteParent(XmlWriter* w, const Master& m, MasterKind kind, const Attrs& attrs) {
  const bool reserved_parent = (kind == MasterKind::kGroup && SameName(m.parent, text::kPrimary)) ||
                               (kind == MasterKind::kVoucherType && SameName(m.parent, m.name));
  if (reserved_parent) {
    w->RawLeaf("PARENT", std::string(text::kReservedMark) + EscapeXml(m.parent), attrs);
  } else {
    w->Leaf("PARENT", m.parent, attrs);
  }
}

void WriteMaster(XmlWriter* w, const Master& m, MasterKind kind, const TallyRequest& req) {
  const std::string_view tag = MasterTag(kind);
  // RESERVEDNAME is written for every master and is empty for one that is not reserved.
  w->Open(tag, {{"NAME", m.name}, {"RESERVEDNAME", m.reserved ? m.name : std::string()}});
  // Only ledgers know OPENINGBALANCE; a request that asks for it on a group or voucher type gets
  // no such element.
  const auto fields =
      kind == MasterKind::kLedger
          ? FieldsToWrite(req, {"PARENT", "MASTERID", "ALTERID", "GUID", "OPENINGBALANCE"})
          : FieldsToWrite(req, {"PARENT", "MASTERID", "ALTERID", "GUID"});
  for (std::string_view f : fields) {
    if (f == "PARENT") WriteParent(w, m, kind, {{"TYPE", "String"}});
    if (f == "MASTERID") w->Leaf(f, TallyNumber(m.master_id), {{"TYPE", "Number"}});
    if (f == "ALTERID") w->Leaf(f, TallyNumber(m.alter_id), {{"TYPE", "Number"}});
    if (f == "GUID") w->Leaf(f, m.guid, {{"TYPE", "String"}});
    if (f == "OPENINGBALANCE") w->Leaf(f, FormatAmount(m.opening_balance), {{"TYPE", "Amount"}});
  }
  // NAME is missing from the lists above because it is a nested block, not a single leaf. It comes
  // after the other fields wherever the request put it.
  if (Fetches(req, "NAME")) WriteLanguageName(w, m.name);
  w->Close(tag);
}

// The date fills the bits above the lowest 20 and the master id is added below, so keys order by
// date first as long as ids stay under 1048576. Date 20250401 with id 7 gives 21234084478983.
std::string VoucherKey(const Voucher& v) {
  return std::to_string((static_cast<int64_t>(v.date) << 20) + v.master_id);
}

Attrs VoucherAttrs(const Voucher& v) {
  return {{"REMOTEID", v.remote_id},
          {"VCHKEY", v.vch_key},
          {"VCHTYPE", v.voucher_type},
          {"ACTION", text::kActionCreate},
          {"OBJVIEW", v.obj_view}};
}

// Writes only the fields asked for, each with its TYPE, and never the ledger entries. A field
// asked for is written even when its value is empty, while the register leaves out an empty
// narration or party.
void WriteCollectionVoucher(XmlWriter* w, const Voucher& v, const TallyRequest& req) {
  w->Open("VOUCHER", VoucherAttrs(v));
  for (std::string_view f : FieldsToWrite(
           req, {"DATE", "GUID", "NARRATION", "VOUCHERTYPENAME", "PARTYLEDGERNAME", "VOUCHERNUMBER",
                 "PERSISTEDVIEW", "ISINVOICE", "ALTERID", "MASTERID", "VOUCHERKEY"})) {
    if (f == "DATE") w->Leaf(f, FormatYmd(v.date), {{"TYPE", "Date"}});
    if (f == "GUID") w->Leaf(f, v.guid, {{"TYPE", "String"}});
    if (f == "NARRATION") w->Leaf(f, v.narration, {{"TYPE", "String"}});
    if (f == "VOUCHERTYPENAME") w->Leaf(f, v.voucher_type, {{"TYPE", "String"}});
    if (f == "PARTYLEDGERNAME") w->Leaf(f, v.party_ledger, {{"TYPE", "String"}});
    if (f == "VOUCHERNUMBER") w->Leaf(f, v.number, {{"TYPE", "String"}});
    if (f == "PERSISTEDVIEW") w->Leaf(f, v.obj_view, {{"TYPE", "String"}});
    if (f == "ISINVOICE") w->Leaf(f, YesNo(v.is_invoice), {{"TYPE", "Logical"}});
    if (f == "ALTERID") w->Leaf(f, TallyNumber(v.alter_id), {{"TYPE", "Number"}});
    if (f == "MASTERID") w->Leaf(f, TallyNumber(v.master_id), {{"TYPE", "Number"}});
    if (f == "VOUCHERKEY") w->Leaf(f, VoucherKey(v), {{"TYPE", "Number"}});
  }
  w->Close("VOUCHER");
}

void WriteNotApplicable(XmlWriter* w, std::string_view tag) {
  w->RawLeaf(tag, std::string(text::kReservedMark) + std::string(text::kNotApplicable));
}

// Written once for the voucher and again inside each of its ledger entries.
void WriteAuditIds(XmlWriter* w) {
  w->Open("OLDAUDITENTRYIDS.LIST", {{"TYPE", "Number"}});
  w->Leaf("OLDAUDITENTRYIDS", "-1");
  w->Close("OLDAUDITENTRYIDS.LIST");
}

// Takes no request, so the fetch list has no effect on the register. The order of the calls is the
// order of the elements in the reply.
void WriteRegisterVoucher(XmlWriter* w, const Voucher& v) {
  const std::string date = FormatYmd(v.date);
  w->Open("VOUCHER", VoucherAttrs(v));
  WriteAuditIds(w);
  w->Leaf("DATE", date);
  w->Leaf("VCHSTATUSDATE", date);
  w->Leaf("GUID", v.guid);
  if (!v.narration.empty()) w->Leaf("NARRATION", v.narration);
  w->Leaf("VOUCHERTYPENAME", v.voucher_type);
  if (!v.party_ledger.empty()) w->Leaf("PARTYLEDGERNAME", v.party_ledger);
  w->Leaf("VOUCHERNUMBER", v.number);
  WriteNotApplicable(w, "CSTFORMISSUETYPE");
  WriteNotApplicable(w, "CSTFORMRECVTYPE");
  w->Leaf("PERSISTEDVIEW", v.obj_view);
  WriteNotApplicable(w, "VCHGSTCLASS");
  w->Leaf("EFFECTIVEDATE", date);
  w->Leaf("ISDELETED", "No");
  w->Leaf("ISCANCELLED", "No");
  w->Leaf("ISINVOICE", YesNo(v.is_invoice));
  w->Leaf("ISCOSTCENTRE", "No");
  w->Leaf("ALTERID", TallyNumber(v.alter_id));
  w->Leaf("MASTERID", TallyNumber(v.master_id));
  w->Leaf("VOUCHERKEY", VoucherKey(v));
  w->RawLeaf("EWAYBILLDETAILS.LIST", "      ");
  // Extra nodes kept with the voucher go after the fixed fields and before the ledger entries;
  // those of an entry close that entry in the same way.
  for (const auto& x : v.extras) w->Node(x);
  // The voucher's invoice flag alone decides the tag, and all its entries share it.
  const std::string_view list = v.is_invoice ? "LEDGERENTRIES.LIST" : "ALLLEDGERENTRIES.LIST";
  for (const auto& e : v.entries) {
    w->Open(list);
    WriteAuditIds(w);
    w->Leaf("LEDGERNAME", e.ledger);
    WriteNotApplicable(w, "GSTCLASS");
    w->Leaf("ISDEEMEDPOSITIVE", YesNo(e.deemed_positive));
    w->Leaf("ISPARTYLEDGER", YesNo(e.is_party));
    w->Leaf("AMOUNT", FormatAmount(e.amount));
    for (const auto& x : e.extras) w->Node(x);
    w->Close(list);
  }
  w->Close("VOUCHER");
}

// Gives filters the value of a field as text. Ids are plain decimal digits here, not the
// TallyNumber form used in replies. A name not listed gives an empty string, so the formula is
// still evaluated.
std::string MasterField(const Master& m, std::string_view f) {
  if (EqualFold(f, "Name")) return m.name;
  if (EqualFold(f, "Parent")) return m.parent;
  if (EqualFold(f, "MasterId")) return std::to_string(m.master_id);
  if (EqualFold(f, "AlterId")) return std::to_string(m.alter_id);
  if (EqualFold(f, "GUID")) return m.guid;
  if (EqualFold(f, "ReservedName")) return m.reserved ? m.name : std::string();
  return {};
}

// The same for vouchers. A date is given as eight digits, such as "20250401".
std::string VoucherField(const Voucher& v, std::string_view f) {
  if (EqualFold(f, "VoucherNumber")) return v.number;
  if (EqualFold(f, "VoucherTypeName")) return v.voucher_type;
  if (EqualFold(f, "Date")) return FormatYmd(v.date);
  if (EqualFold(f, "RemoteId")) return v.remote_id;
  if (EqualFold(f, "GUID")) return v.guid;
  if (EqualFold(f, "MasterId")) return std::to_string(v.master_id);
  if (EqualFold(f, "AlterId")) return std::to_string(v.alter_id);
  if (EqualFold(f, "PartyLedgerName")) return v.party_ledger;
  if (EqualFold(f, "Narration")) return v.narration;
  if (EqualFold(f, "PersistedView")) return v.obj_view;
  return {};
}

// All formulas must hold, so a request without filters accepts everything unless matches_nothing
// is set. req is borrowed and must outlive the filter, since Accepts looks up the request's
// variables through it.
struct Filter {
  std::vector<Formula> formulas;
  bool matches_nothing = false;
  const TallyRequest* req = nullptr;

  bool Accepts(const Formula::Lookup& fields) const {
    if (matches_nothing) return false;
    const Formula::Lookup vars = [this](std::string_view name) { return req->Static(name); };
    for (const auto& f : formulas)
      if (!f.Eval(fields, vars)) return false;
    return true;
  }
};

// A filter that Tally could not evaluate selects nothing.
Filter MakeFilter(const TallyRequest& req) {
  Filter filter;
  filter.req = &req;
  filter.matches_nothing = req.filter_unresolved;
  for (const auto& text : req.filters) {
    auto f = Formula::Parse(text);
    // One formula that cannot be parsed settles the result for the whole filter, so the rest are
    // not read.
    if (!f) {
      filter.matches_nothing = true;
      break;
    }
    filter.formulas.push_back(std::move(*f));
  }
  return filter;
}

// Writes exactly one COLLECTION element whatever the request. An unknown type, or no company to
// read from, leaves it empty instead of making the reply fail.
void WriteCollectionBody(XmlWriter* w, const State& state, const TallyRequest& req) {
  const Company* company = state.Current(req.Static("SVCURRENTCOMPANY"));
  const Filter filter = MakeFilter(req);
  const std::string& type = req.collection_type;

  // Shared by the three kinds of master; a null dep_type leaves the element without attributes.
  auto masters = [&](MasterKind kind, const char* dep_type) {
    Attrs attrs;
    if (dep_type != nullptr) attrs = {{"ISMSTDEPTYPE", "Yes"}, {"MSTDEPTYPE", dep_type}};
    w->Open("COLLECTION", attrs);
    if (company != nullptr) {
      for (const auto& m : company->List(kind)) {
        if (filter.Accepts([&](std::string_view f) { return MasterField(m, f); }))
          WriteMaster(w, m, kind, req);
      }
    }
    w->Close("COLLECTION");
  };

  if (EqualFold(type, "VoucherType")) return masters(MasterKind::kVoucherType, nullptr);
  if (EqualFold(type, "Group")) return masters(MasterKind::kGroup, "4");
  if (EqualFold(type, "Ledger")) return masters(MasterKind::kLedger, "8");
  w->Open("COLLECTION");
  if (EqualFold(type, "Voucher") && company != nullptr) {
    for (const auto& v : company->vouchers) {
      if (filter.Accepts([&](std::string_view f) { return VoucherField(v, f); }))
        WriteCollectionVoucher(w, v, req);
    }
  } else if (EqualFold(type, "Company")) {
    // Lists every loaded company that passes the filter, not just the current one.
    for (const auto& c : state.companies) {
      if (!c.loaded) continue;
      // Filters on companies can see only these two fields; other names read as empty.
      auto field = [&](std::string_view f) {
        return EqualFold(f, "Name") ? c.name : EqualFold(f, "GUID") ? c.guid : std::string();
      };
      if (!filter.Accepts(field)) continue;
      w->Open("COMPANY", {{"NAME", c.name}, {"RESERVEDNAME", ""}});
      if (Fetches(req, "GUID")) w->Leaf("GUID", c.guid, {{"TYPE", "String"}});
      if (Fetches(req, "NAME")) WriteLanguageName(w, c.name);
      w->Close("COMPANY");
    }
  }
  w->Close("COLLECTION");
}

}  // namespace

std::string AnswerCollection(const State& state, const TallyRequest& req) {
  // A company named but not loaded stops Tally before the collection is
  // made; a request naming none is answered from the active company.
  const std::string name = req.Static("SVCURRENTCOMPANY");
  if (!name.empty() && state.Current(name) == nullptr)
    return FailureReplyFor(req, Format(text::kCannotSetCompany, {name}));
  XmlWriter w;
  w.Open("ENVELOPE");
  WriteHeader(&w, 1);
  w.Open("BODY");
  WriteDesc(&w);
  w.Open("DATA");
  WriteCollectionBody(&w, state, req);
  w.Close("DATA");
  w.Close("BODY");
  w.Close("ENVELOPE");
  return w.Take();
}

// Checks the company, then the start date, then the end date, and answers with the first failure.
// Unlike a collection, the register also fails when no company is named and none is current.
std::string AnswerRegister(const State& state, const TallyRequest& req) {
  const std::string name = req.Static("SVCURRENTCOMPANY");
  const Company* company = state.Current(name);
  if (company == nullptr) return FailureReplyFor(req, Format(text::kCannotSetCompany, {name}));
  // Both ends are included. The defaults leave a side open: every date ParseTallyDate can return
  // lies between them. A start later than the end is no error and gives a register without
  // vouchers.
  Ymd from = 0, to = 99991231;
  const std::string from_text = req.Static("SVFROMDATE");
  const std::string to_text = req.Static("SVTODATE");
  if (!from_text.empty()) {
    auto d = ParseTallyDate(from_text);
    if (!d) return FailureReplyFor(req, Format(text::kCannotSetFromDate, {from_text}));
    from = *d;
  }
  if (!to_text.empty()) {
    auto d = ParseTallyDate(to_text);
    if (!d) return FailureReplyFor(req, Format(text::kCannotSetToDate, {to_text}));
    to = *d;
  }
  std::vector<const Voucher*> picked;
  for (const auto& v : company->vouchers)
    if (v.date >= from && v.date <= to) picked.push_back(&v);
  // Stable, so vouchers of one day keep their order in the books: dates 20250402, 20250401,
  // 20250402 come out as second, first, third. Sorting pointers leaves the books themselves as
  // they are.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Voucher* a, const Voucher* b) { return a->date < b->date; });

  XmlWriter w;
  w.Open("ENVELOPE");
  w.Open("HEADER");
  // The reply has the shape of an import request, with the vouchers as its data.
  w.Leaf("TALLYREQUEST", text::kImportDataRequest);
  w.Close("HEADER");
  w.Open("BODY");
  w.Open("IMPORTDATA");
  w.Open("REQUESTDESC");
  w.Leaf("REPORTNAME", text::kVouchersReport);
  w.Open("STATICVARIABLES");
  // Taken from the books, so it is filled in even when the request named no company.
  w.Leaf("SVCURRENTCOMPANY", company->name);
  w.Close("STATICVARIABLES");
  w.Close("REQUESTDESC");
  w.Open("REQUESTDATA");
  // Each voucher gets a message of its own; with none picked, REQUESTDATA is still written, but
  // empty.
  for (const Voucher* v : picked) {
    w.Open("TALLYMESSAGE", {{"xmlns:UDF", text::kUdfNamespace}});
    WriteRegisterVoucher(&w, *v);
    w.Close("TALLYMESSAGE");
  }
  w.Close("REQUESTDATA");
  w.Close("IMPORTDATA");
  w.Close("BODY");
  w.Close("ENVELOPE");
  return w.Take();
}

}  // namespace lr::sim
