/*
 * Turns a posted XML document into a TallyRequest by walking its element tree. ParseRequest checks
 * the ENVELOPE, HEADER and BODY, then uses the header's values to choose a reader for collections,
 * reports or imports. The readers fill in the static variables and the parts particular to that
 * kind, and set the kind once enough of the structure is there. The parsed tree stays with the
 * request, because import objects are pointers into it.
 */
#include "request.h"

#include <array>

#include "base/unicode.h"
#include "texts.h"

namespace lr::sim {
namespace {

// KindName and KindFromName both search this table, so a new RequestKind needs a row here and a
// larger array size; without a row it would be shown as "unknown".
constexpr std::array<std::pair<RequestKind, std::string_view>, 8> kKindNames = {{
    {RequestKind::kStatus, "status"},
    {RequestKind::kVoucherTypeCheck, "voucher_type_check"},
    {RequestKind::kDuplicateCheck, "duplicate_check"},
    {RequestKind::kCollection, "collection"},
    {RequestKind::kVoucherRegister, "voucher_register"},
    {RequestKind::kImportVouchers, "import_vouchers"},
    {RequestKind::kImportMasters, "import_masters"},
    {RequestKind::kUnknown, "unknown"},
}};

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through
// unchanged. Static variable keys and fetch names are stored in this form so that later lookups
// ignore case.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A missing element leaves the map as it was. When a name occurs twice, in whatever letter case,
// the last value wins.
void ReadStatics(const XmlNode* statics, TallyRequest* req) {
  if (statics == nullptr) return;
  for (const auto& v : statics->children) req->statics[Upper(v.name)] = CleanValue(v.text);
}

// Splits "MASTERID, NAME ,PARENT" into its names.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running one step past the end lets the last item be closed by the same branch as a comma.
  // Empty items are dropped, so "A,,B" gives A and B, and an empty string gives an empty list.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      std::string item = CleanValue(s.substr(start, i - start));
      if (!item.empty()) out.push_back(std::move(item));
      start = i + 1;
    }
  }
  return out;
}

// The header's id must name a COLLECTION defined in the request itself. Until that definition is
// found the kind stays kUnknown, though static variables read on the way are kept.
void ReadCollection(const XmlNode& body, std::string_view id, TallyRequest* req) {
  req->kind = RequestKind::kUnknown;
  const XmlNode* desc = FindChild(body, "DESC");
  if (desc == nullptr) return;
  ReadStatics(FindChild(*desc, "STATICVARIABLES"), req);
  const XmlNode* tdl = FindChild(*desc, "TDL");
  const XmlNode* msg = tdl ? FindChild(*tdl, "TDLMESSAGE") : nullptr;
  if (msg == nullptr) return;
  const XmlNode* coll = nullptr;
  for (const XmlNode* c : FindChildren(*msg, "COLLECTION")) {
    // With two definitions of the same name, the first one counts.
    if (EqualFold(CleanValue(c->Attr("NAME")), id)) {
      coll = c;
      break;
    }
  }
  if (coll == nullptr) return;
  req->collection_type = ChildValue(*coll, "TYPE");
  // Several FETCH elements add up in document order, and one element may list several names;
  // duplicates are kept.
  for (const XmlNode* f : FindChildren(*coll, "FETCH"))
    for (auto& name : SplitList(f->text)) req->fetch.push_back(Upper(name));
  // A FILTER holds names, not formulas. Each name is looked up among the SYSTEM elements of the
  // same message, and the text found there is stored as it stands, without CleanValue.
  for (const XmlNode* f : FindChildren(*coll, "FILTER")) {
    for (auto& name : SplitList(f->text)) {
      bool found = false;
      for (const XmlNode* s : FindChildren(*msg, "SYSTEM")) {
        if (EqualFold(CleanValue(s->Attr("NAME")), name)) {
          req->filters.push_back(s->text);
          found = true;
          break;
        }
      }
      // The name is recorded as unresolved rather than silently skipped, since a collection with a
      // filter missing would otherwise look like one that asked for more objects.
      if (!found) req->filter_unresolved = true;
    }
  }
  if (EqualFold(req->collection_type, "VoucherType")) {
    req->kind = RequestKind::kVoucherTypeCheck;
  } else if (EqualFold(req->collection_type, "Voucher")) {
    req->kind = RequestKind::kDuplicateCheck;
  } else {
    req->kind = RequestKind::kCollection;
  }
}

// The two envelopes differ only in where the variables and data sit: under IMPORTDATA in
// REQUESTDESC and REQUESTDATA, or directly under BODY in DESC and DATA. Without IMPORTDATA the
// kind stays kUnknown; with the data element missing the request still counts as a masters import,
// with no objects.
void ReadImport(const XmlNode& body, bool old_style, TallyRequest* req) {
  const XmlNode* data = nullptr;
  if (old_style) {
    const XmlNode* import = FindChild(body, "IMPORTDATA");
    if (import == nullptr) return;
    if (const XmlNode* rd = FindChild(*import, "REQUESTDESC"))
      ReadStatics(FindChild(*rd, "STATICVARIABLES"), req);
    data = FindChild(*import, "REQUESTDATA");
  } else {
    if (const XmlNode* desc = FindChild(body, "DESC"))
      ReadStatics(FindChild(*desc, "STATICVARIABLES"), req);
    data = FindChild(body, "DATA");
  }
  bool vouchers = false;
  if (data != nullptr) {
    for (const XmlNode* msg : FindChildren(*data, "TALLYMESSAGE")) {
      for (const auto& obj : msg->children) {
        // The address points into the tree owned by req->doc, so that tree must not be changed
        // while objects is in use.
        req->objects.push_back(&obj);
        if (EqualFold(obj.name, "VOUCHER")) vouchers = true;
      }
    }
  }
  // One voucher decides for the whole request: two ledgers and a voucher make it kImportVouchers.
  req->kind = vouchers ? RequestKind::kImportVouchers : RequestKind::kImportMasters;
}

}  // namespace

std::string_view KindName(RequestKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "unknown";
}

std::optional<RequestKind> KindFromName(std::string_view name) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  return std::nullopt;
}

// An absent variable and an empty one both give an empty string; callers that must tell them apart
// have to look in statics.
std::string TallyRequest::Static(std::string_view name) const {
  auto it = statics.find(Upper(name));
  return it == statics.end() ? std::string() : it->second;
}

// Looks at direct children only and returns the first match, or nullptr. The pointer is good for
// as long as the node's tree is.
const XmlNode* FindChild(const XmlNode& node, std::string_view name) {
  for (const auto& c : node.children)
    if (EqualFold(c.name, name)) return &c;
  return nullptr;
}

std::vector<const XmlNode*> FindChildren(const XmlNode& node, std::string_view name) {
  std::vector<const XmlNode*> out;
  for (const auto& c : node.children)
    if (EqualFold(c.name, name)) out.push_back(&c);
  return out;
}

std::string ChildValue(const XmlNode& node, std::string_view name) {
  const XmlNode* c = FindChild(node, name);
  return c ? CleanValue(c->text) : std::string();
}

TallyRequest ParseRequest(std::string_view body) {
  TallyRequest req;
  // The tree lives on the heap behind a shared_ptr, so copying or moving the TallyRequest leaves
  // the pointers in objects valid.
  req.doc = std::make_shared<XmlNode>();
  // The early returns here and below leave kind at kUnknown with error filled in. A well-formed
  // request of an unrecognised type also ends as kUnknown, but with error empty.
  if (!ParseXml(body, req.doc.get(), &req.error)) return req;
  const XmlNode& env = *req.doc;
  if (!EqualFold(env.name, "ENVELOPE")) {
    req.error = "the document element is " + env.name + ", not ENVELOPE";
    return req;
  }
  const XmlNode* header = FindChild(env, "HEADER");
  const XmlNode* body_node = FindChild(env, "BODY");
  if (header == nullptr || body_node == nullptr) {
    req.error = "HEADER or BODY is missing";
    return req;
  }
  const std::string request = ChildValue(*header, "TALLYREQUEST");
  const std::string type = ChildValue(*header, "TYPE");
  const std::string id = ChildValue(*header, "ID");

  if (EqualFold(request, text::kExport) && EqualFold(type, text::kCollection)) {
    ReadCollection(*body_node, id, &req);
  } else if (EqualFold(request, text::kExport) && EqualFold(type, text::kData)) {
    if (const XmlNode* desc = FindChild(*body_node, "DESC"))
      ReadStatics(FindChild(*desc, "STATICVARIABLES"), &req);
    // Another report name leaves the kind at kUnknown, with its variables already read.
    if (EqualFold(id, text::kVoucherRegister) || EqualFold(id, text::kDayBook))
      req.kind = RequestKind::kVoucherRegister;
  } else if (EqualFold(request, text::kExportData)) {
    // The older form: the report's name and variables in EXPORTDATA/REQUESTDESC.
    req.classic = true;
    const XmlNode* exp = FindChild(*body_node, "EXPORTDATA");
    const XmlNode* rd = exp ? FindChild(*exp, "REQUESTDESC") : nullptr;
    if (rd != nullptr) {
      ReadStatics(FindChild(*rd, "STATICVARIABLES"), &req);
      const std::string report = ChildValue(*rd, "REPORTNAME");
      if (EqualFold(report, text::kVoucherRegister) || EqualFold(report, text::kDayBook))
        req.kind = RequestKind::kVoucherRegister;
    }
  } else if (EqualFold(request, text::kImport) && EqualFold(type, text::kData)) {
    ReadImport(*body_node, false, &req);
  } else if (EqualFold(request, text::kImportData)) {
    // Set before the body is read, so an import with a broken body is still refused in the older
    // form.
    req.classic = true;
    ReadImport(*body_node, true, &req);
  }
  return req;
}

}  // namespace lr::sim
