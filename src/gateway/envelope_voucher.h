// The voucher step: a VOUCHER element read into its raw record
// (VoucherFields), then copied onto the voucher, the ERP key found by the
// pattern search when no key list holds one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"

namespace lr::decode_detail {

struct VoucherFields {
  std::string RemoteIDAttr;
  std::string RemoteIDElem;
  std::string ObjView;
  std::string VoucherNumber;
  std::string GUID;
  std::string IsInvoice;
  std::string Date;
  std::string Narration;
  std::string IsCostCenter;
  std::string VoucherType;
  std::optional<std::string> PartyName;
  std::string Action;
  TallyKeyList TorvErpKeyList;
  TallyKeyList TorvErpKeyListPrefixed;
  std::string_view InnerXML;  // a range of the cleaned reply
  // Whether InnerXML may hold a tag the key's pattern search could start
  // at. The decoder clears it when none of the voucher's markup could (see
  // MayStartKeyTag), so that most vouchers are never searched.
  bool MayHoldKeyTag = true;
};

// Whether an element of this name (as written, prefix included) starts a
// tag the key's pattern search could start at.
bool MayStartKeyTag(const char* rawName);

// Copies the raw record onto the voucher and finds the key by the pattern
// search when no key list holds one.
void ApplyVoucherStep(VoucherFields&& f, TallyVoucher& v);

// Compiles the key search's pattern.
void InitKeyPattern();

}  // namespace lr::decode_detail
