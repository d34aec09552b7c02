/*
 * Turns the books held in a State into JSON text and back. Loading parses the text, then a Reader
 * walks companies, masters and vouchers into a fresh State, which replaces the caller's only once
 * everything has been read. The Reader's steps return false on a fault and share one error string,
 * which keeps the first fault and its place. A company gets its missing ids after its masters and
 * vouchers are all in, because new ids must follow those present. Saving builds a JSON tree and
 * prints it with Pretty.
 */
#include "state_json.h"

#include <boost/json.hpp>

#include "util.h"

namespace lr::sim {
namespace json = boost::json;

namespace {

// Serves a single load: error must start empty, because the callers of Array take an empty error
// to mean that nothing went wrong.
struct Reader {
  std::string error;

  // Returns false so that a caller can report and leave in one statement. Later calls don't
  // replace the message, so the place first reported stays, such as
  // companies[0].vouchers[2].entries[1].
  bool Fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // A text member; absent or null gives def.
  bool Text(const json::object& o, std::string_view key, const std::string& where, std::string* out,
            bool required = false) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
      if (required) return Fail(where, std::string(key) + " is required");
      return true;
    }
    if (!v->is_string()) return Fail(where, std::string(key) + " must be a string");
    *out = std::string(v->as_string());
    // An empty text counts as missing when the member is required, so a name of "" is refused.
    if (required && out->empty()) return Fail(where, std::string(key) + " is required");
    return true;
  }

  bool Bool(const json::object& o, std::string_view key, const std::string& where, bool* out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return Fail(where, std::string(key) + " must be true or false");
    *out = v->as_bool();
    return true;
  }

  // Takes whole numbers from 0 to INT64_MAX; -1, 1.5 and a quoted "5" are refused. A 0 passes, but
  // AssignIdentities later treats it as an id that was not given.
  bool Int(const json::object& o, std::string_view key, const std::string& where, int64_t* out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    // A JSON value can hold a whole number as signed or unsigned. An unsigned one above INT64_MAX
    // would turn negative in the cast, so it is refused.
    if (v->is_int64() && v->as_int64() >= 0) {
      *out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(v->as_uint64());
    } else {
      return Fail(where, std::string(key) + " must be a whole number");
    }
    return true;
  }

  // Accepts text or a JSON number: -100 becomes the text "-100" and goes through ParseAmount like
  // any other text. Absent, null and empty text leave *out as it was.
  bool AmountText(const json::object& o, std::string_view key, const std::string& where,
                  Amount* out) {
    std::string s;
    const json::value* v = o.if_contains(key);
    if (v != nullptr && (v->is_int64() || v->is_uint64() || v->is_double())) {
      s = json::serialize(*v);
    } else if (!Text(o, key, where, &s)) {
      return false;
    }
    if (s.empty()) return true;
    auto a = ParseAmount(s);
    if (!a) return Fail(where, std::string(key) + " is not an amount: " + s);
    *out = *a;
    return true;
  }

  // Null comes back both for an absent array and for a member of the wrong type. Callers tell them
  // apart by error.empty(): if it is still empty there is nothing to read and the load goes on.
  const json::array* Array(const json::object& o, std::string_view key, const std::string& where) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Fail(where, std::string(key) + " must be an array");
      return nullptr;
    }
    return &v->as_array();
  }

  // Appends the masters of one kind in file order. The name check looks within that kind, so a
  // group and a ledger may share a name.
  bool Masters(const json::object& co, std::string_view key, MasterKind kind,
               const std::string& where, Company* c) {
    const json::array* arr = Array(co, key, where);
    if (arr == nullptr) return error.empty();
    for (size_t i = 0; i < arr->size(); ++i) {
      const std::string at = where + "." + std::string(key) + "[" + std::to_string(i) + "]";
      if (!(*arr)[i].is_object()) return Fail(at, "must be an object");
      const json::object& o = (*arr)[i].as_object();
      Master m;
      if (!Text(o, "name", at, &m.name, true) || !Text(o, "parent", at, &m.parent) ||
          !Bool(o, "reserved", at, &m.reserved) || !Text(o, "guid", at, &m.guid) ||
          !Int(o, "master_id", at, &m.master_id) || !Int(o, "alter_id", at, &m.alter_id)) {
        return false;
      }
      if (kind == MasterKind::kLedger && !AmountText(o, "opening_balance", at, &m.opening_balance))
        return false;
      if (c->Find(kind, m.name) != nullptr) return Fail(at, "the name " + m.name + " is taken");
      // A missing parent is settled by kind: a group goes under Primary, a voucher type becomes
      // its own parent, and a ledger is refused.
      if (m.parent.empty()) {
        if (kind == MasterKind::kGroup) m.parent = "Primary";
        if (kind == MasterKind::kVoucherType) m.parent = m.name;
        if (kind == MasterKind::kLedger) return Fail(at, "parent is required");
      }
      c->List(kind).push_back(std::move(m));
    }
    return true;
  }

  // Each string must be a whole XML document with one root element. A prefix such as UDF: needs no
  // declaration, because ParseXml creates its parser without namespace handling and the prefix
  // stays part of the name.
  bool Extras(const json::object& o, const std::string& where, std::vector<XmlNode>* out) {
    const json::array* extras = Array(o, "extra_xml", where);
    if (extras == nullptr) return error.empty();
    for (size_t k = 0; k < extras->size(); ++k) {
      const std::string at = where + ".extra_xml[" + std::to_string(k) + "]";
      if (!(*extras)[k].is_string()) return Fail(at, "must be a string");
      XmlNode node;
      std::string perr;
      if (!ParseXml(std::string((*extras)[k].as_string()), &node, &perr))
        return Fail(at, "not XML: " + perr);
      out->push_back(std::move(node));
    }
    return true;
  }

  bool Entries(const json::object& vo, const std::string& where, Voucher* v) {
    const json::array* arr = Array(vo, "entries", where);
    if (arr == nullptr) return error.empty();
    for (size_t i = 0; i < arr->size(); ++i) {
      const std::string at = where + ".entries[" + std::to_string(i) + "]";
      if (!(*arr)[i].is_object()) return Fail(at, "must be an object");
      const json::object& o = (*arr)[i].as_object();
      LedgerEntry e;
      if (!Text(o, "ledger", at, &e.ledger, true) || !AmountText(o, "amount", at, &e.amount) ||
          !Bool(o, "is_party", at, &e.is_party) || !Extras(o, at, &e.extras)) {
        return false;
      }
      // The sign gives the default: -100.00 is deemed positive, 100.00 is not. The member is read
      // afterwards so that a value in the file wins, even one at odds with the sign.
      e.deemed_positive = e.amount < 0;
      if (!Bool(o, "deemed_positive", at, &e.deemed_positive)) return false;
      v->entries.push_back(std::move(e));
    }
    return true;
  }

  bool Vouchers(const json::object& co, const std::string& where, Company* c) {
    const json::array* arr = Array(co, "vouchers", where);
    if (arr == nullptr) return error.empty();
    for (size_t i = 0; i < arr->size(); ++i) {
      const std::string at = where + ".vouchers[" + std::to_string(i) + "]";
      if (!(*arr)[i].is_object()) return Fail(at, "must be an object");
      const json::object& o = (*arr)[i].as_object();
      Voucher v;
      std::string date;
      if (!Text(o, "remote_id", at, &v.remote_id) || !Text(o, "guid", at, &v.guid) ||
          !Text(o, "vch_key", at, &v.vch_key) || !Int(o, "master_id", at, &v.master_id) ||
          !Int(o, "alter_id", at, &v.alter_id) || !Text(o, "date", at, &date, true) ||
          !Text(o, "voucher_type", at, &v.voucher_type, true) ||
          !Text(o, "number", at, &v.number) || !Text(o, "party_ledger", at, &v.party_ledger) ||
          !Text(o, "narration", at, &v.narration) || !Text(o, "obj_view", at, &v.obj_view) ||
          !Bool(o, "is_invoice", at, &v.is_invoice) || !Entries(o, at, &v)) {
        return false;
      }
      auto ymd = ParseTallyDate(date);
      if (!ymd) return Fail(at, "date is not a date: " + date);
      v.date = *ymd;
      if (!Extras(o, at, &v.extras)) return false;
      c->vouchers.push_back(std::move(v));
    }
    return true;
  }

  // Gives every object without an identity one, after the ids present.
  static void AssignIdentities(Company* c) {
    // Has to come before the first Identify or NextAlterId call, or a new id could repeat one read
    // from the file.
    c->SyncCounters();
    for (auto* list : {&c->groups, &c->ledgers, &c->voucher_types}) {
      for (auto& m : *list) {
        // A master_id of 0 means none was given. Identify then supplies it, and a guid from the
        // file is put back over whatever Identify wrote. With an id but no guid, the guid is made
        // from that id.
        if (m.master_id == 0) {
          const std::string keep = m.guid;
          c->Identify(&m);
          if (!keep.empty()) m.guid = keep;
        } else if (m.guid.empty()) {
          m.guid = c->ObjectGuid(m.master_id);
        }
        if (m.alter_id == 0) m.alter_id = c->NextAlterId();
      }
    }
    for (auto& v : c->vouchers) {
      // Identify works on a copy and just the missing fields are taken from it, so a voucher with
      // a guid but no vch_key keeps its guid.
      if (v.master_id == 0 || v.guid.empty() || v.vch_key.empty()) {
        Voucher fresh = v;
        c->Identify(&fresh);
        if (v.master_id == 0) v.master_id = fresh.master_id;
        if (v.guid.empty()) v.guid = fresh.guid;
        if (v.vch_key.empty()) v.vch_key = fresh.vch_key;
      }
      if (v.alter_id == 0) v.alter_id = c->NextAlterId();
      // Relies on the guid having been filled in above.
      if (v.remote_id.empty()) v.remote_id = v.guid;
    }
  }

  // Expects an empty state, so that FindCompany finds only companies of this file. A file without
  // companies is accepted and gives empty books.
  bool Read(const json::value& root, State* state) {
    if (!root.is_object()) return Fail("data", "must be a JSON object");
    const json::object& o = root.as_object();
    if (!Text(o, "active_company", "data", &state->active_company)) return false;
    const json::array* arr = Array(o, "companies", "data");
    if (arr == nullptr) return error.empty();
    for (size_t i = 0; i < arr->size(); ++i) {
      const std::string at = "companies[" + std::to_string(i) + "]";
      if (!(*arr)[i].is_object()) return Fail(at, "must be an object");
      const json::object& co = (*arr)[i].as_object();
      Company c;
      if (!Text(co, "name", at, &c.name, true) || !Text(co, "guid", at, &c.guid) ||
          !Bool(co, "loaded", at, &c.loaded) ||
          !Masters(co, "groups", MasterKind::kGroup, at, &c) ||
          !Masters(co, "ledgers", MasterKind::kLedger, at, &c) ||
          !Masters(co, "voucher_types", MasterKind::kVoucherType, at, &c) ||
          !Vouchers(co, at, &c)) {
        return false;
      }
      if (state->FindCompany(c.name) != nullptr)
        return Fail(at, "the name " + c.name + " is taken");
      if (c.guid.empty()) c.guid = GuidFromName(c.name);
      AssignIdentities(&c);
      state->companies.push_back(std::move(c));
    }
    // With no active company named, the first loaded one in file order is taken; if none is loaded
    // the name stays empty.
    if (state->active_company.empty()) {
      for (const auto& c : state->companies) {
        if (c.loaded) {
          state->active_company = c.name;
          break;
        }
      }
    }
    return true;
  }
};

// Members appear in the file in the order they are assigned here, since a JSON object keeps
// insertion order. An opening balance is written for ledgers alone, matching what Masters reads.
json::object MasterToJson(const Master& m, MasterKind kind) {
  json::object o;
  o["name"] = m.name;
  o["parent"] = m.parent;
  if (m.reserved) o["reserved"] = true;
  if (kind == MasterKind::kLedger) o["opening_balance"] = FormatAmount(m.opening_balance);
  o["guid"] = m.guid;
  o["master_id"] = m.master_id;
  o["alter_id"] = m.alter_id;
  return o;
}

json::array ExtrasToJson(const std::vector<XmlNode>& extras) {
  json::array out;
  for (const auto& x : extras) {
    // A new writer for each node starts at depth 0, so no line break or indent precedes the root
    // tag.
    XmlWriter w;
    w.Node(x);
    out.push_back(json::string(w.str()));
  }
  return out;
}

json::object VoucherToJson(const Voucher& v) {
  json::object o;
  o["remote_id"] = v.remote_id;
  o["guid"] = v.guid;
  o["vch_key"] = v.vch_key;
  o["master_id"] = v.master_id;
  o["alter_id"] = v.alter_id;
  o["date"] = FormatYmd(v.date);
  o["voucher_type"] = v.voucher_type;
  o["number"] = v.number;
  o["party_ledger"] = v.party_ledger;
  o["narration"] = v.narration;
  o["obj_view"] = v.obj_view;
  o["is_invoice"] = v.is_invoice;
  json::array entries;
  for (const auto& e : v.entries) {
    json::object eo;
    eo["ledger"] = e.ledger;
    // Amounts go out as text, not as JSON numbers, so no binary rounding touches them; AmountText
    // reads them back.
    eo["amount"] = FormatAmount(e.amount);
    // Written even where it follows from the sign, because Entries would otherwise derive it anew
    // and lose a value that differs.
    eo["deemed_positive"] = e.deemed_positive;
    if (e.is_party) eo["is_party"] = true;
    if (!e.extras.empty()) eo["extra_xml"] = ExtrasToJson(e.extras);
    entries.push_back(std::move(eo));
  }
  o["entries"] = std::move(entries);
  if (!v.extras.empty()) o["extra_xml"] = ExtrasToJson(v.extras);
  return o;
}

// Prints from the current position and adds no line break at the end. depth is that of the value
// itself: at depth 1 its members are indented by 4 blanks and its closing bracket by 2.
void Pretty(const json::value& v, int depth, std::string* out) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string end_pad(static_cast<size_t>(depth) * 2, ' ');
  // Empty objects and arrays go to the last branch and come out as {} and [].
  if (v.is_object() && !v.as_object().empty()) {
    *out += "{\n";
    bool first = true;
    for (const auto& kv : v.as_object()) {
      if (!first) *out += ",\n";
      first = false;
      *out += pad + json::serialize(json::value(kv.key())) + ": ";
      Pretty(kv.value(), depth + 1, out);
    }
    *out += "\n" + end_pad + "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    *out += "[\n";
    bool first = true;
    for (const auto& item : v.as_array()) {
      if (!first) *out += ",\n";
      first = false;
      *out += pad;
      Pretty(item, depth + 1, out);
    }
    *out += "\n" + end_pad + "]";
  } else {
    *out += json::serialize(v);
  }
}

}  // namespace

bool StateFromJson(std::string_view text, State* state, std::string* error) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) {
    *error = "data: invalid JSON: " + ec.message();
    return false;
  }
  Reader r;
  // Filled apart from *state, so a file that fails halfway leaves the caller's books as they were.
  State fresh;
  if (!r.Read(root, &fresh)) {
    *error = r.error;
    return false;
  }
  *state = std::move(fresh);
  return true;
}

std::string StateToJson(const State& state) {
  json::object root;
  root["active_company"] = state.active_company;
  json::array companies;
  for (const auto& c : state.companies) {
    json::object co;
    co["name"] = c.name;
    co["guid"] = c.guid;
    co["loaded"] = c.loaded;
    auto list = [&](std::string_view key, MasterKind kind) {
      json::array arr;
      for (const auto& m : c.List(kind)) arr.push_back(MasterToJson(m, kind));
      co[key] = std::move(arr);
    };
    list("groups", MasterKind::kGroup);
    list("ledgers", MasterKind::kLedger);
    list("voucher_types", MasterKind::kVoucherType);
    json::array vouchers;
    for (const auto& v : c.vouchers) vouchers.push_back(VoucherToJson(v));
    co["vouchers"] = std::move(vouchers);
    companies.push_back(std::move(co));
  }
  root["companies"] = std::move(companies);
  std::string out;
  Pretty(root, 0, &out);
  out += "\n";
  return out;
}

std::string PrettyJson(std::string_view compact) {
  boost::system::error_code ec;
  json::value v = json::parse(compact, ec);
  // Text that is not JSON is returned unchanged, without the line break that ends the indented
  // form.
  if (ec) return std::string(compact);
  std::string out;
  Pretty(v, 0, &out);
  out += "\n";
  return out;
}

}  // namespace lr::sim
