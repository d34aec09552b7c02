// The streaming driver of the decoding: a reply's bytes, as they arrive, go
// through the cleaning (clean.h) into the decoder (decoder.h), and a fault of
// either is contained here. safeUnmarshal is the same for a reply held whole.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "config/gateway/clean.h"
#include "config/gateway/decode_stream.h"
#include "config/gateway/decode_testing.h"
#include "config/gateway/decoder.h"
#include "config/gateway/envelope.h"
#include "config/gateway/texts.h"

namespace lr {

namespace decode_detail {
thread_local DecodeProbe tlsProbe = nullptr;
}  // namespace decode_detail

namespace {

namespace tx = gateway_texts;

thread_local size_t tlsPieceBytes = 0;  // 0: the decoder's own sizes
// safeUnmarshal alone reads this, as the size of the pieces it feeds; 0 leaves them at 64 KiB.
thread_local size_t tlsStagingBytes = 0;

// The report is built as one string so that it goes out in a single write. If that throws, the
// parts are written one by one without building a string. A second failure is dropped, since an
// exception leaving a noexcept function ends the process.
void ReportRecovered(std::string_view what) noexcept {
  try {
    std::string line(tx::kRecoveredPrefix);
    line.append(what);
    line.push_back('\n');
    WriteStdout(line);
  } catch (...) {
    try {
      WriteStdout(tx::kRecoveredPrefix);
      WriteStdout(what);
      WriteStdout("\n");
    } catch (...) {
    }
  }
}

}  // namespace

void setDecodeProbeForTesting(DecodeProbe probe) { decode_detail::tlsProbe = probe; }

void setDecodePiecesForTesting(size_t pieceBytes, size_t stagingBytes) {
  tlsPieceBytes = pieceBytes;
  tlsStagingBytes = stagingBytes;
}

// The decoder's piece size is read here, once, so setDecodePiecesForTesting must run before this
// on the same thread.
StreamingUnmarshal::StreamingUnmarshal(Envelope& target, VoucherSink* sink)
    : decoder_(std::make_unique<EnvelopeDecoder>(target, sink, tlsPieceBytes)) {}

StreamingUnmarshal::~StreamingUnmarshal() = default;

template <typename F>
void StreamingUnmarshal::Guarded(F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    Fault(e.what());
  } catch (...) {
    Fault(tx::kRecoveredUnknown);
  }
}

// done_ is set first: it turns later Feed and Finish calls away, and the decoder must not be fed
// after it has thrown.
void StreamingUnmarshal::Fault(std::string_view what) noexcept {
  done_ = true;
  try {
    fault_ = std::string(what);
  } catch (...) {
    // An empty string needs no memory, and fault_ still holds a value, so Result() reports the
    // fault without its text.
    fault_ = std::string();
  }
  try {
    decoder_->Abandon();
  } catch (...) {
  }
}

void StreamingUnmarshal::Feed(std::string_view utf8) noexcept {
  if (done_ || decoder_->Settled()) return;
  Guarded([&] {
    // Cleaned straight into the decoder's own buffer.
    cleaner_.Feed(utf8, decoder_->Input());
    decoder_->Fed();
  });
}

void StreamingUnmarshal::Finish() noexcept {
  if (done_) return;
  Guarded([&] {
    // The cleaner may still hold a cut character or reference, which must reach the decoder before
    // it finishes. A settled decoder takes no more input, so the held part is then dropped.
    if (!decoder_->Settled()) {
      cleaner_.Finish(decoder_->Input());
      decoder_->Fed();
    }
    result_ = decoder_->Finish();
    done_ = true;
  });
}

// A fault returns nullopt just as a successful decode does; the caller goes on with whatever was
// filled before it.
std::optional<std::string> StreamingUnmarshal::Result() const {
  if (fault_) {
    ReportRecovered(*fault_);
    return std::nullopt;
  }
  return result_;
}

// Blank keys are passed over: {" ", " A1 "} gives "A1". Without a usable key in either list the
// trimmed fallback is returned, which may be empty.
std::string TallyVoucher::TorvErpKey() const {
  for (const auto& k : TorvErpKeyList.Keys) {
    if (const std::string_view t = TrimView(k); !t.empty()) return std::string(t);
  }
  for (const auto& k : TorvErpKeyListPrefixed.Keys) {
    if (const std::string_view t = TrimView(k); !t.empty()) return std::string(t);
  }
  return Trim(torvErpKeyFallback);
}

std::optional<std::string> safeUnmarshal(std::string_view data, Envelope& target) {
  StreamingUnmarshal decode(target, nullptr);
  // In pieces, as if it arrived so: the cleaned text never exists whole.
  const size_t piece = tlsStagingBytes != 0 ? tlsStagingBytes : size_t{64} << 10;
  // 150 KiB goes in as 64, 64 and 22. A piece may end inside a character, since the cleaner holds
  // the cut part for the next one.
  for (size_t at = 0; at < data.size(); at += piece) decode.Feed(data.substr(at, piece));
  decode.Finish();
  return decode.Result();
}

namespace {

// The vouchers of a register reply in their order: the collection's, then
// the messages', then the request data's; DATA before IMPORTDATA.
template <typename Env>
std::vector<TallyVoucher> CollectVouchers(Env&& envelope) {
  // Env is const only for the copying overload. An rvalue envelope has its vouchers moved out, so
  // they must not be read from it afterwards.
  constexpr bool kTake = !std::is_const_v<std::remove_reference_t<Env>>;
  std::vector<TallyVoucher> out;
  auto put = [&out](auto& v) {
    if constexpr (kTake) {
      out.push_back(std::move(v));
    } else {
      out.push_back(v);
    }
  };
  // This must count what addData puts, so that the reserve below covers every push_back.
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
  out.reserve(count(envelope.Body.Data) +
              (envelope.Body.ImportData ? count(*envelope.Body.ImportData) : 0));
  // The order matches VoucherSink's group numbers, 0 to 2 here and 3 to 5 for IMPORTDATA; change
  // both together.
  addData(envelope.Body.Data);
  if (envelope.Body.ImportData) addData(*envelope.Body.ImportData);
  return out;
}

}  // namespace

std::vector<TallyVoucher> registerVouchers(const Envelope& envelope) {
  return CollectVouchers(envelope);
}

std::vector<TallyVoucher> registerVouchers(Envelope&& envelope) {
  return CollectVouchers(std::move(envelope));
}

void InitGatewayPatterns() { decode_detail::InitKeyPattern(); }

}  // namespace lr
