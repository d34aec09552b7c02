/*
 * Applies the objects of an import request to one company's books and builds the reply from the
 * results. AnswerImport finds the company and hands the objects in order to one Importer, which
 * gathers counters and error texts. Objects take effect at once, so a voucher can use a ledger
 * created earlier in the same request, and a refused object neither stops the rest nor undoes what
 * came before. Vouchers and masters are edited as copies and stored after the last check, so a
 * refusal leaves the stored record as it was.
 */
#include "imports.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "replies.h"
#include "texts.h"
#include "util.h"

namespace lr::sim {
namespace {

// Voucher elements that the register writes from the voucher's own fields;
// an import's copies of them are not kept as extras.
const std::set<std::string, std::less<>> kVoucherFieldTags = {"DATE",
                                                              "VCHSTATUSDATE",
                                                              "EFFECTIVEDATE",
                                                              "GUID",
                                                              "NARRATION",
                                                              "VOUCHERTYPENAME",
                                                              "PARTYLEDGERNAME",
                                                              "VOUCHERNUMBER",
                                                              "CSTFORMISSUETYPE",
                                                              "CSTFORMRECVTYPE",
                                                              "PERSISTEDVIEW",
                                                              "VCHGSTCLASS",
                                                              "ISDELETED",
                                                              "ISCANCELLED",
                                                              "ISINVOICE",
                                                              "ISCOSTCENTRE",
                                                              "ALTERID",
                                                              "MASTERID",
                                                              "VOUCHERKEY",
                                                              "REMOTEID",
                                                              "OLDAUDITENTRYIDS.LIST",
                                                              "EWAYBILLDETAILS.LIST",
                                                              "ALLLEDGERENTRIES.LIST",
                                                              "LEDGERENTRIES.LIST"};
// Four of these become LedgerEntry fields in Entry; GSTCLASS and OLDAUDITENTRYIDS.LIST are
// dropped. An entry's other children are kept as its extras.
const std::set<std::string, std::less<>> kEntryFieldTags = {
    "LEDGERNAME", "ISDEEMEDPOSITIVE", "ISPARTYLEDGER",
    "AMOUNT",     "GSTCLASS",         "OLDAUDITENTRYIDS.LIST"};

// Changes a to z alone, so that tags can be looked up in the upper-case sets above.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool IsLedgerList(const XmlNode& n) {
  return EqualFold(n.name, "ALLLEDGERENTRIES.LIST") || EqualFold(n.name, "LEDGERENTRIES.LIST");
}

// These lists are not in kVoucherFieldTags, so Voucher keeps them among the extras and finds them
// there again for the totals.
bool IsInventoryList(const XmlNode& n) {
  return EqualFold(n.name, "ALLINVENTORYENTRIES.LIST") ||
         EqualFold(n.name, "INVENTORYENTRIES.LIST");
}

std::string_view NotFoundText(MasterKind kind) {
  switch (kind) {
    case MasterKind::kGroup:
      return text::kNoSuchGroup;
    case MasterKind::kLedger:
      return text::kNoSuchLedger;
    case MasterKind::kVoucherType:
      break;
  }
  return text::kNoSuchVoucherType;
}

// The names a master element gives: its NAME attribute and the first name of
// its NAME.LIST (directly or inside LANGUAGENAME.LIST) or NAME child.
struct MasterNames {
  std::string attr;
  std::string listed;
};

// The two names stay apart because Master finds the master by the attribute and renames it when
// the listed name differs. A direct NAME child counts when there is no list.
MasterNames NamesOf(const XmlNode& x) {
  MasterNames n;
  n.attr = CleanValue(x.Attr("NAME"));
  const XmlNode* list = FindChild(x, "NAME.LIST");
  if (list == nullptr) {
    if (const XmlNode* lang = FindChild(x, "LANGUAGENAME.LIST"))
      list = FindChild(*lang, "NAME.LIST");
  }
  n.listed = list != nullptr ? ChildValue(*list, "NAME") : ChildValue(x, "NAME");
  return n;
}

class Importer {
 public:
  // classic: the older envelope, whose reply is Tally's flat RESPONSE.
  Importer(Company* c, bool classic) : c_(c), classic_(classic) {}

  void Object(const XmlNode& x) {
    const std::string tag = UpperAscii(x.name);
    if (tag == "VOUCHER") return Voucher(x);
    if (tag == "GROUP") return Master(x, MasterKind::kGroup);
    if (tag == "LEDGER") return Master(x, MasterKind::kLedger);
    if (tag == "VOUCHERTYPE") return Master(x, MasterKind::kVoucherType);
    // Objects the simulator does not keep (stock items, units, ...) pass unseen.
  }

  std::string Reply() const {
    return classic_ ? ClassicImportReply(n_, errors_) : ImportReply(n_, errors_);
  }

 private:
  void Error(std::string text) {
    ++n_.errors;
    errors_.push_back(std::move(text));
  }
  // The newer envelope counts an unknown ledger as an exception; the older
  // one's reply counts every refusal that carries a line error as an error.
  void Exception(std::string text) {
    if (classic_) return Error(std::move(text));
    ++n_.exceptions;
    errors_.push_back(std::move(text));
  }

  static std::string Action(const XmlNode& x) {
    std::string action = CleanValue(x.Attr("ACTION"));
    return action.empty() ? std::string(text::kActionCreate) : action;
  }

  // ---- Vouchers ----

  void Voucher(const XmlNode& x) {
    const std::string action = Action(x);
    if (EqualFold(action, text::kActionDelete)) return DeleteVoucher(x);
    // Create and Alter do the same here: whether the remote id finds a voucher decides between
    // changing and adding. So altering an unknown voucher creates it, unlike in Master.
    if (!EqualFold(action, text::kActionCreate) && !EqualFold(action, text::kActionAlter)) {
      ++n_.ignored;
      return;
    }
    std::string remote_id = CleanValue(x.Attr("REMOTEID"));
    if (remote_id.empty()) remote_id = ChildValue(x, "REMOTEID");
    // existing is the stored voucher and v a working copy, so fields the import does not mention
    // keep their values. Nothing is written through existing until the checks are done.
    sim::Voucher* existing = c_->FindByRemoteId(remote_id);
    sim::Voucher v = existing ? *existing : sim::Voucher{};

    std::string type = ChildValue(x, "VOUCHERTYPENAME");
    if (type.empty()) type = CleanValue(x.Attr("VCHTYPE"));
    // An alteration may leave the type out and keep its own; a new voucher goes to the lookup even
    // with an empty type. Storing vt->name gives the voucher the master's spelling.
    if (!type.empty() || existing == nullptr) {
      const sim::Master* vt = c_->Find(MasterKind::kVoucherType, type);
      if (vt == nullptr) return Error(Format(text::kNoSuchVoucherType, {type}));
      v.voucher_type = vt->name;
    }

    // A date that is given but unreadable is refused even for an existing voucher; one left out
    // keeps the old date.
    const std::string date = ChildValue(x, "DATE");
    if (!date.empty()) {
      auto ymd = ParseTallyDate(date);
      if (!ymd) return Error(Format(text::kDateInvalid, {date}));
      v.date = *ymd;
    } else if (existing == nullptr) {
      return Error(std::string(text::kDateMissing));
    }

    // For these three, presence decides: an element that is there overwrites the old value even if
    // its own is empty.
    if (FindChild(x, "VOUCHERNUMBER")) v.number = ChildValue(x, "VOUCHERNUMBER");
    if (FindChild(x, "PARTYLEDGERNAME")) v.party_ledger = ChildValue(x, "PARTYLEDGERNAME");
    if (FindChild(x, "NARRATION")) v.narration = ChildValue(x, "NARRATION");
    // Read before the view, whose default depends on it.
    if (auto inv = ParseYesNo(ChildValue(x, "ISINVOICE"))) v.is_invoice = *inv;
    std::string view = CleanValue(x.Attr("OBJVIEW"));
    if (view.empty()) view = ChildValue(x, "PERSISTEDVIEW");
    // The default view is for new vouchers: changing ISINVOICE on an existing one leaves its view
    // alone.
    if (!view.empty()) {
      v.obj_view = view;
    } else if (existing == nullptr) {
      v.obj_view = std::string(v.is_invoice ? text::kInvoiceView : text::kAccountingView);
    }

    // Entries and other elements replace the voucher's own only when given.
    std::vector<LedgerEntry> entries;
    std::vector<XmlNode> extras;
    for (const auto& child : x.children) {
      if (IsLedgerList(child)) {
        // Entry compares the ledger with the party, so the party has to be read before this loop.
        entries.push_back(Entry(child, v.party_ledger));
      } else if (!kVoucherFieldTags.count(UpperAscii(child.name))) {
        extras.push_back(child);
      }
    }
    // A given list replaces the old one whole; entries are not matched and merged one by one.
    if (existing == nullptr || !entries.empty()) v.entries = std::move(entries);
    if (existing == nullptr || !extras.empty()) v.extras = std::move(extras);

    // Every ledger named must exist; Tally counts an unknown one as an
    // exception, not an error.
    auto check_ledger = [&](std::string* name) {
      // On success *name takes the master's spelling; on failure it keeps what was sent, for the
      // error text.
      const sim::Master* l = c_->Find(MasterKind::kLedger, *name);
      if (l == nullptr) return false;
      *name = l->name;
      return true;
    };
    // The checks run on the merged voucher, so entries kept from before are looked up and totalled
    // again even when the import changes the narration alone. An empty party is allowed.
    if (!v.party_ledger.empty() && !check_ledger(&v.party_ledger))
      return Exception(Format(text::kNoSuchLedger, {v.party_ledger}));
    Amount debit = 0, credit = 0;
    // A negative amount is a debit and a positive one a credit. Entries of -1000 and 600 with an
    // inventory line of 400 give 1000 on both sides, which balances.
    auto add = [&](Amount a) { (a < 0 ? debit : credit) += a < 0 ? -a : a; };
    for (auto& e : v.entries) {
      if (!check_ledger(&e.ledger)) return Exception(Format(text::kNoSuchLedger, {e.ledger}));
      add(e.amount);
    }
    for (const auto& inv : v.extras) {
      if (!IsInventoryList(inv)) continue;
      add(ParseAmount(ChildValue(inv, "AMOUNT")).value_or(0));
      // Allocations must name known ledgers but are not added, as the inventory line's own amount
      // is already counted. The master's spelling stays in the local copy; the extra is kept as
      // sent.
      for (const XmlNode* alloc : FindChildren(inv, "ACCOUNTINGALLOCATIONS.LIST")) {
        std::string ledger = ChildValue(*alloc, "LEDGERNAME");
        if (!check_ledger(&ledger)) return Exception(Format(text::kNoSuchLedger, {ledger}));
      }
    }
    if (debit != credit) {
      const Amount diff = debit > credit ? debit - credit : credit - debit;
      return Error(Format(text::kTotalsDiffer,
                          {FormatAmount(debit), FormatAmount(credit), FormatAmount(diff)}));
    }

    if (existing != nullptr) {
      // Taken once nothing can refuse the voucher any more, so refused imports use up no alter id.
      // The other ids carry over in the copy.
      v.alter_id = c_->NextAlterId();
      *existing = std::move(v);
      ++n_.altered;
      n_.last_vch_id = existing->master_id;
      return;
    }
    v.remote_id = remote_id;
    // Done before the voucher joins the list, or NextNumber would count it too.
    if (v.number.empty()) v.number = NextNumber(v.voucher_type);
    c_->Identify(&v);
    n_.last_vch_id = v.master_id;
    c_->vouchers.push_back(std::move(v));
    ++n_.created;
  }

  static LedgerEntry Entry(const XmlNode& el, const std::string& party) {
    LedgerEntry e;
    e.ledger = ChildValue(el, "LEDGERNAME");
    e.amount = ParseAmount(ChildValue(el, "AMOUNT")).value_or(0);
    // Without a readable flag the sign decides: -500 is deemed positive, 500 and 0 are not.
    e.deemed_positive = ParseYesNo(ChildValue(el, "ISDEEMEDPOSITIVE")).value_or(e.amount < 0);
    // Without a readable flag, an entry for the voucher's party ledger is the party entry; a
    // voucher with no party gets none this way.
    e.is_party = ParseYesNo(ChildValue(el, "ISPARTYLEDGER"))
                     .value_or(!party.empty() && SameName(e.ledger, party));
    for (const auto& child : el.children)
      if (!kEntryFieldTags.count(UpperAscii(child.name))) e.extras.push_back(child);
    return e;
  }

  // Tally's automatic numbering: one more than the vouchers of the type.
  std::string NextNumber(const std::string& type) const {
    // Starts at 1 for the voucher being added: four of the type already there give 5.
    int64_t n = 1;
    for (const auto& v : c_->vouchers)
      if (SameName(v.voucher_type, type)) ++n;
    return std::to_string(n);
  }

  void DeleteVoucher(const XmlNode& x) {
    std::string remote_id = CleanValue(x.Attr("REMOTEID"));
    if (remote_id.empty()) remote_id = ChildValue(x, "REMOTEID");
    auto& list = c_->vouchers;
    auto it = list.end();
    // A remote id settles the search: if no voucher has it, the deletion fails without trying the
    // number.
    if (!remote_id.empty()) {
      it = std::find_if(list.begin(), list.end(),
                        [&](const sim::Voucher& v) { return v.remote_id == remote_id; });
    } else {
      // By TAGNAME/TAGVALUE attributes, or by the number, type and date given.
      std::string tag = CleanValue(x.Attr("TAGNAME"));
      std::string value = CleanValue(x.Attr("TAGVALUE"));
      std::string type = CleanValue(x.Attr("VCHTYPE"));
      std::string date = CleanValue(x.Attr("DATE"));
      // Without TAGNAME the search is by voucher number, and a type or date missing from the
      // attributes may come from child elements. With TAGNAME the attributes alone count.
      if (tag.empty()) {
        tag = "VoucherNumber";
        value = ChildValue(x, "VOUCHERNUMBER");
        if (type.empty()) type = ChildValue(x, "VOUCHERTYPENAME");
        if (date.empty()) date = ChildValue(x, "DATE");
      }
      const auto ymd = ParseTallyDate(date);
      // Type and date narrow the search when they are given; the first voucher in list order that
      // fits is the one deleted.
      it = std::find_if(list.begin(), list.end(), [&](const sim::Voucher& v) {
        if (!type.empty() && !SameName(v.voucher_type, type)) return false;
        if (ymd && v.date != *ymd) return false;
        if (EqualFold(tag, "MasterId")) return std::to_string(v.master_id) == value;
        if (EqualFold(tag, "GUID")) return v.guid == value;
        // Any tag other than MasterId and GUID is taken to mean the number. An empty value must
        // not match, or it would hit a voucher without a number.
        return !value.empty() && v.number == value;
      });
    }
    if (it == list.end()) return Error(std::string(text::kVoucherNotFound));
    list.erase(it);
    ++n_.deleted;
  }

  // ---- Masters ----

  bool InUse(MasterKind kind, const std::string& name) const {
    switch (kind) {
      case MasterKind::kLedger:
        for (const auto& v : c_->vouchers) {
          if (SameName(v.party_ledger, name)) return true;
          for (const auto& e : v.entries)
            if (SameName(e.ledger, name)) return true;
        }
        return false;
      case MasterKind::kGroup:
        for (const auto& g : c_->groups)
          if (SameName(g.parent, name)) return true;
        for (const auto& l : c_->ledgers)
          if (SameName(l.parent, name)) return true;
        return false;
      case MasterKind::kVoucherType:
        for (const auto& v : c_->vouchers)
          if (SameName(v.voucher_type, name)) return true;
        // A type may be its own parent, as Master allows; without the first test such a type would
        // count as using itself and could not be deleted.
        for (const auto& t : c_->voucher_types)
          if (!SameName(t.name, name) && SameName(t.parent, name)) return true;
        return false;
    }
    return false;
  }

  // Whether group `name` lies under group `ancestor` (or is it).
  bool Under(const std::string& name, const std::string& ancestor) const {
    std::string at = name;
    // A chain without a loop visits each group once at most, so running out of steps proves a
    // loop. With A under B and B under Primary, Under("A", "B") tries A, then B, and returns true.
    for (size_t steps = 0; steps <= c_->groups.size(); ++steps) {
      if (SameName(at, ancestor)) return true;
      const sim::Master* g = c_->Find(MasterKind::kGroup, at);
      if (g == nullptr || SameName(g->parent, text::kPrimary)) return false;
      at = g->parent;
    }
    return true;  // a loop already: refuse to add to it
  }

  // Rewrites the references that other records hold; the master's own name is stored by the caller
  // afterwards. A new field that refers to a master by name needs handling here and in InUse.
  void Rename(MasterKind kind, const std::string& from, const std::string& to) {
    switch (kind) {
      case MasterKind::kLedger:
        for (auto& v : c_->vouchers) {
          if (SameName(v.party_ledger, from)) v.party_ledger = to;
          for (auto& e : v.entries)
            if (SameName(e.ledger, from)) e.ledger = to;
        }
        break;
      case MasterKind::kGroup:
        for (auto* list : {&c_->groups, &c_->ledgers})
          for (auto& m : *list)
            if (SameName(m.parent, from)) m.parent = to;
        break;
      case MasterKind::kVoucherType:
        for (auto& v : c_->vouchers)
          if (SameName(v.voucher_type, from)) v.voucher_type = to;
        for (auto& t : c_->voucher_types)
          if (SameName(t.parent, from)) t.parent = to;
        break;
    }
  }

  void Master(const XmlNode& x, MasterKind kind) {
    const std::string action = Action(x);
    const MasterNames names = NamesOf(x);
    // The attribute says which master is meant; the listed name serves when there is no attribute.
    const std::string name = names.attr.empty() ? names.listed : names.attr;
    if (name.empty()) return Error(std::string(text::kNameMissing));
    auto& list = c_->List(kind);
    sim::Master* existing = c_->Find(kind, name);

    if (EqualFold(action, text::kActionDelete)) {
      if (existing == nullptr) return Error(Format(NotFoundText(kind), {name}));
      if (existing->reserved) return Error(Format(text::kReservedMaster, {existing->name}));
      if (InUse(kind, existing->name)) return Error(Format(text::kMasterInUse, {existing->name}));
      // existing points into the list's own storage, so its distance from data() is its index. The
      // pointer must not be used after the erase.
      list.erase(list.begin() + (existing - list.data()));
      ++n_.deleted;
      return;
    }
    if (!EqualFold(action, text::kActionCreate) && !EqualFold(action, text::kActionAlter)) {
      ++n_.ignored;
      return;
    }
    // Create on a known name goes on as an alteration, but Alter on an unknown one is refused.
    if (existing == nullptr && EqualFold(action, text::kActionAlter))
      return Error(Format(NotFoundText(kind), {name}));

    sim::Master m = existing ? *existing : sim::Master{};
    if (existing == nullptr) m.name = name;
    // A missing PARENT and an empty one differ: missing keeps an existing master's parent, while
    // empty means Primary for a group and is looked up as a name for the other kinds.
    const XmlNode* parent_node = FindChild(x, "PARENT");
    std::string parent = parent_node ? CleanValue(parent_node->text) : std::string();

    if (m.reserved) {
      // Tally's own masters keep their place; the import counts as an alteration.
    } else {
      // A rename needs both names: the attribute "Cash" with a listed "Petty Cash" turns Cash into
      // Petty Cash. The comparison is exact, so a change of letter case is a rename too.
      if (existing != nullptr && !names.attr.empty() && !names.listed.empty() &&
          names.listed != m.name) {
        const sim::Master* other = c_->Find(kind, names.listed);
        // Finding the master itself is no clash, as the new name may differ just in ways the
        // lookup ignores.
        if (other != nullptr && other != existing)
          return Error(Format(text::kNameTaken, {names.listed}));
        m.name = names.listed;
      }
      if (parent_node != nullptr || existing == nullptr) {
        switch (kind) {
          case MasterKind::kGroup:
            if (parent.empty() || SameName(parent, text::kPrimary)) {
              m.parent = std::string(text::kPrimary);
            } else {
              const sim::Master* g = c_->Find(MasterKind::kGroup, parent);
              if (g == nullptr) return Error(Format(text::kNoSuchGroup, {parent}));
              // Moving a group below itself or one of its descendants would close a loop: with A
              // under B, putting B under A is refused because Under(A, B) is true. The stored
              // groups still carry the old name, hence existing->name and not m.name.
              if (existing != nullptr && Under(g->name, existing->name))
                return Error(Format(text::kGroupLoop, {existing->name, g->name}));
              m.parent = g->name;
            }
            break;
          case MasterKind::kLedger: {
            // A ledger has no default parent: the group named must be found, or the ledger is
            // refused.
            const sim::Master* g = c_->Find(MasterKind::kGroup, parent);
            if (g == nullptr) return Error(Format(text::kNoSuchGroup, {parent}));
            m.parent = g->name;
            break;
          }
          case MasterKind::kVoucherType: {
            const sim::Master* t = c_->Find(MasterKind::kVoucherType, parent);
            if (t == nullptr) {
              // A parent that is not found is accepted when it is the type's own name: a new type
              // "Sales" with parent "Sales" becomes its own parent.
              if (!SameName(parent, m.name))
                return Error(Format(text::kNoSuchVoucherType, {parent}));
              m.parent = m.name;
            } else {
              m.parent = t->name;
            }
            break;
          }
        }
      }
      // A balance left out keeps the old value; one that is given but cannot be read becomes 0.
      if (kind == MasterKind::kLedger && FindChild(x, "OPENINGBALANCE"))
        m.opening_balance = ParseAmount(ChildValue(x, "OPENINGBALANCE")).value_or(0);
    }

    if (existing != nullptr) {
      // Has to run while existing still holds the old name, which the assignment below overwrites.
      if (m.name != existing->name) Rename(kind, existing->name, m.name);
      // Reserved masters get here too, so they receive a new alter id although their other fields
      // stay the same.
      m.alter_id = c_->NextAlterId();
      *existing = std::move(m);
      ++n_.altered;
      n_.last_mid = existing->master_id;
      return;
    }
    // Comes after the last check, so a refused master is never given its ids.
    c_->Identify(&m);
    n_.last_mid = m.master_id;
    list.push_back(std::move(m));
    ++n_.created;
  }

  // Not owned, and never null: AnswerImport replies before it makes an Importer when there is no
  // company.
  Company* c_;
  bool classic_;
  // Counts over the whole request; the last ids are those of the latest voucher and master created
  // or altered.
  ImportCounters n_;
  // Texts of errors and exceptions together, in the order the objects came.
  std::vector<std::string> errors_;
};

}  // namespace

std::string AnswerImport(State* state, const TallyRequest& req) {
  const std::string name = req.Static("SVCURRENTCOMPANY");
  Company* company = state->Current(name);
  // Tally stops before reading any object: no counters, the line error alone.
  if (company == nullptr) return FailureReplyFor(req, Format(text::kCannotSetCompany, {name}));
  Importer importer(company, req.classic);
  for (const XmlNode* obj : req.objects) importer.Object(*obj);
  return importer.Reply();
}

}  // namespace lr::sim
