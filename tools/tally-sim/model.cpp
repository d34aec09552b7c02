/*
 * Converts amounts between text and integers, finds companies, masters and vouchers by linear
 * search, and hands out the ids and GUIDs of new objects. Two counters in each company drive
 * identity: Identify raises both and builds the GUID from the new master id. Books that arrive
 * with ids need SyncCounters before the next Identify, or ids would repeat. The lookups return
 * pointers into vectors, which adding or removing elements can invalidate.
 */
#include "model.h"

#include <algorithm>
#include <cstdio>

#include "base/unicode.h"
#include "util.h"

namespace lr::sim {

// Collects whole and decimal digits separately, then scales to ten-thousandths: "-12.5" gives
// whole 12 and frac 5, padded to 5000, so the result is -125000.
std::optional<Amount> ParseAmount(std::string_view s) {
  s = TrimView(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  Amount whole = 0, frac = 0;
  int frac_digits = 0;
  bool dot = false, any_digit = false;
  for (char c : s) {
    // A second dot fails this test and is no digit either, so it ends in the refusal below.
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      if (dot) {
        if (++frac_digits > 4) return std::nullopt;
        frac = frac * 10 + (c - '0');
      } else {
        if (whole > 99'999'999'999'999) return std::nullopt;
        whole = whole * 10 + (c - '0');
      }
    } else {
      return std::nullopt;
    }
  }
  // Refuses a lone "." while "5." and ".5" pass.
  if (!any_digit) return std::nullopt;
  for (int i = frac_digits; i < 4; ++i) frac *= 10;
  const Amount a = whole * 10000 + frac;
  return negative ? -a : a;
}

std::string FormatAmount(Amount a) {
  const bool negative = a < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", negative ? "-" : "",
                static_cast<unsigned long long>(v / 10000),
                static_cast<unsigned long long>(v % 10000));
  // Zeros go until two decimals remain: "12.0000" stops at "12.00", where the dot is third from
  // the end, and "0.1250" stops at "0.125".
  std::string s = buf;
  while (s.size() > 2 && s.back() == '0' && s[s.size() - 3] != '.') s.pop_back();
  return s;
}

std::string_view MasterTag(MasterKind kind) {
  switch (kind) {
    case MasterKind::kGroup:
      return "GROUP";
    case MasterKind::kLedger:
      return "LEDGER";
    case MasterKind::kVoucherType:
      return "VOUCHERTYPE";
  }
  return "";
}

std::vector<Master>& Company::List(MasterKind kind) {
  switch (kind) {
    case MasterKind::kGroup:
      return groups;
    case MasterKind::kLedger:
      return ledgers;
    case MasterKind::kVoucherType:
      break;
  }
  return voucher_types;
}

const std::vector<Master>& Company::List(MasterKind kind) const {
  return const_cast<Company*>(this)->List(kind);
}

Master* Company::Find(MasterKind kind, std::string_view name) {
  for (auto& m : List(kind))
    if (SameName(m.name, name)) return &m;
  return nullptr;
}

const Master* Company::Find(MasterKind kind, std::string_view name) const {
  return const_cast<Company*>(this)->Find(kind, name);
}

// Compares exactly, unlike the name lookups. An empty id finds nothing, so it cannot match a
// voucher that has none.
Voucher* Company::FindByRemoteId(std::string_view remote_id) {
  if (remote_id.empty()) return nullptr;
  for (auto& v : vouchers)
    if (v.remote_id == remote_id) return &v;
  return nullptr;
}

namespace {

std::string Hex8(uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(n & 0xffffffffULL));
  return buf;
}

}  // namespace

std::string Company::ObjectGuid(int64_t master_id) const {
  return guid + "-" + Hex8(static_cast<uint64_t>(master_id));
}

void Company::Identify(Master* m) {
  m->master_id = ++last_master_id;
  m->alter_id = ++last_alter_id;
  m->guid = ObjectGuid(m->master_id);
}

// The date must be set before the call, because the key takes the last four of its eight hex
// digits and is built only here. A remote id already present is kept; otherwise the new GUID
// serves, so the GUID comes first.
void Company::Identify(Voucher* v) {
  v->master_id = ++last_master_id;
  v->alter_id = ++last_alter_id;
  v->guid = ObjectGuid(v->master_id);
  if (v->remote_id.empty()) v->remote_id = v->guid;
  v->vch_key = guid + "-0000" + Hex8(static_cast<uint64_t>(v->date)).substr(4) + ":" +
               Hex8(static_cast<uint64_t>(v->master_id));
}

// Counters only rise: with a counter at 5 and a highest id of 9 it becomes 9, and the next object
// gets 10.
void Company::SyncCounters() {
  auto raise = [this](int64_t master_id, int64_t alter_id) {
    last_master_id = std::max(last_master_id, master_id);
    last_alter_id = std::max(last_alter_id, alter_id);
  };
  for (auto* list : {&groups, &ledgers, &voucher_types})
    for (const auto& m : *list) raise(m.master_id, m.alter_id);
  for (const auto& v : vouchers) raise(v.master_id, v.alter_id);
}

Company* State::FindCompany(std::string_view name) {
  for (auto& c : companies)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

const Company* State::FindCompany(std::string_view name) const {
  return const_cast<State*>(this)->FindCompany(name);
}

const Company* State::Current(std::string_view name) const {
  return const_cast<State*>(this)->Current(name);
}

Company* State::Current(std::string_view name) {
  Company* c = FindCompany(name.empty() ? std::string_view(active_company) : name);
  return c != nullptr && c->loaded ? c : nullptr;
}

// The hash works on bytes, so names differing only in letter case get different GUIDs although
// FindCompany treats them as equal. The first three groups come from a, the last two from b.
std::string GuidFromName(std::string_view name) {
  // Two FNV-1a hashes with different offsets give 128 bits.
  uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
  for (unsigned char c : name) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b ^ c) * 0x100000001b3ULL + 1;
  }
  char buf[48];
  std::snprintf(
      buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
      static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
      static_cast<unsigned long long>(a & 0xffff), static_cast<unsigned long long>(b >> 48),
      static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace lr::sim
