// The voucher records' derived key and the listing of a reply's vouchers.
#include "gateway/envelope.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "gateway/envelope_voucher.h"

namespace lr {

std::string TallyVoucher::TorvErpKey() const {
  for (const auto& k : TorvErpKeyList.Keys) {
    if (const std::string_view t = TrimView(k); !t.empty()) return std::string(t);
  }
  for (const auto& k : TorvErpKeyListPrefixed.Keys) {
    if (const std::string_view t = TrimView(k); !t.empty()) return std::string(t);
  }
  return Trim(torvErpKeyFallback);
}

namespace {

// The vouchers of a register reply in their order: the collection's, then
// the messages', then the request data's; DATA before IMPORTDATA.
template <typename Env>
std::vector<TallyVoucher> CollectVouchers(Env&& envelope) {
  constexpr bool kTake = !std::is_const_v<std::remove_reference_t<Env>>;
  std::vector<TallyVoucher> out;
  auto put = [&out](auto& v) {
    if constexpr (kTake) {
      out.push_back(std::move(v));
    } else {
      out.push_back(v);
    }
  };
  auto count = [](const Data& d) {
    size_t n = d.TallyMessages.size();
    if (d.Collection) n += d.Collection->Vouchers.size();
    if (d.RequestData) n += d.RequestData->TallyMessages.size();
    return n;
  };
  auto addData = [&put](auto& d) {
    if (d.Collection) {
      for (auto& v : d.Collection->Vouchers) put(v);
    }
    for (auto& m : d.TallyMessages) put(m.Voucher);
    if (d.RequestData) {
      for (auto& m : d.RequestData->TallyMessages) put(m.Voucher);
    }
  };
  const size_t total =
      count(envelope.Body.Data) + (envelope.Body.ImportData ? count(*envelope.Body.ImportData) : 0);
  auto& data = envelope.Body.Data;
  if constexpr (kTake) {
    // DATA's collection comes first in the list: its vector becomes the
    // list's start as it is, instead of being copied record by record (an
    // export's collection may hold a register's worth of them).
    if (data.Collection) {
      out = std::move(data.Collection->Vouchers);
      data.Collection->Vouchers.clear();
    }
  }
  out.reserve(total);
  addData(data);
  if (envelope.Body.ImportData) addData(*envelope.Body.ImportData);
  return out;
}

}  // namespace

std::vector<TallyVoucher> RegisterVouchers(const Envelope& envelope) {
  return CollectVouchers(envelope);
}

std::vector<TallyVoucher> RegisterVouchers(Envelope&& envelope) {
  return CollectVouchers(std::move(envelope));
}

void InitGatewayPatterns() { decode_detail::InitKeyPattern(); }

}  // namespace lr
