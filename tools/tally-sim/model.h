// The simulated Tally's books: companies, each holding its groups, ledgers,
// voucher types and vouchers. Plain records; the engine owns one State and
// guards it. Names are looked up ignoring letter case, as Tally does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dates.h"
#include "xml.h"

namespace lr::sim {

// An amount in ten-thousandths of the currency unit. Tally writes debits as
// negative amounts and credits as positive ones.
using Amount = int64_t;

// "-12000.00", "12000", " 0.5" and the like; nullopt when s is no amount or
// has more than four decimals.
std::optional<Amount> ParseAmount(std::string_view s);
// Two decimals, more only when the amount needs them ("-12000.00", "0.125").
std::string FormatAmount(Amount a);

enum class MasterKind { kGroup, kLedger, kVoucherType };
std::string_view MasterTag(MasterKind kind);  // "GROUP", "LEDGER", "VOUCHERTYPE"

struct Master {
  std::string name;
  std::string parent;     // a group's parent ("Primary" at the top), a ledger's group,
                          // a voucher type's base type
  bool reserved = false;  // one of Tally's own, which cannot be altered or deleted
  std::string guid;
  int64_t master_id = 0;
  int64_t alter_id = 0;
  Amount opening_balance = 0;  // ledgers only
};

struct LedgerEntry {
  std::string ledger;
  Amount amount = 0;
  bool deemed_positive = false;  // Tally's ISDEEMEDPOSITIVE: Yes for a debit
  bool is_party = false;
  std::vector<XmlNode> extras;  // other elements of the entry, kept as imported
};

struct Voucher {
  std::string remote_id;
  std::string guid;
  std::string vch_key;
  int64_t master_id = 0;
  int64_t alter_id = 0;
  Ymd date = 0;
  std::string voucher_type;
  std::string number;
  std::string party_ledger;
  std::string narration;
  std::string obj_view;
  bool is_invoice = false;
  std::vector<LedgerEntry> entries;
  // Elements of the imported voucher that the simulator does not interpret
  // (user-defined fields, inventory entries, addresses), written back as
  // they came.
  std::vector<XmlNode> extras;
};

struct Company {
  std::string name;
  std::string guid;
  bool loaded = true;  // an unloaded company exists but cannot be used
  std::vector<Master> groups;
  std::vector<Master> ledgers;
  std::vector<Master> voucher_types;
  std::vector<Voucher> vouchers;  // in order of entry
  int64_t last_master_id = 0;     // shared by masters and vouchers, as GUIDs are
  int64_t last_alter_id = 0;

  std::vector<Master>& List(MasterKind kind);
  const std::vector<Master>& List(MasterKind kind) const;
  Master* Find(MasterKind kind, std::string_view name);
  const Master* Find(MasterKind kind, std::string_view name) const;
  Voucher* FindByRemoteId(std::string_view remote_id);

  // Identity for a new object: the next master id and alter id, and a GUID
  // made of the company's GUID and the master id.
  void Identify(Master* m);
  void Identify(Voucher* v);
  // The GUID of the object with that master id.
  std::string ObjectGuid(int64_t master_id) const;
  // A new alter id for an altered object.
  int64_t NextAlterId() { return ++last_alter_id; }
  // Makes the id counters cover every id already present.
  void SyncCounters();
};

struct State {
  std::vector<Company> companies;
  // The company Tally has selected: it answers requests that name none.
  std::string active_company;

  // A company by name, loaded or not; nullptr when unknown.
  Company* FindCompany(std::string_view name);
  const Company* FindCompany(std::string_view name) const;
  // The company a request works on: the named one, or the active one when
  // name is empty. nullptr when it is unknown or not loaded.
  Company* Current(std::string_view name);
  const Company* Current(std::string_view name) const;
};

// A GUID-shaped identifier derived from a text, so that the same company
// name always gets the same GUID.
std::string GuidFromName(std::string_view name);

}  // namespace lr::sim
