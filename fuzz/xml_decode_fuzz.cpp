// Tally reply bytes to vouchers: the cleaning, the tolerant decoding and the
// listing of an envelope's vouchers.
//
// The cleaning is compared with a plain model (numeric references deleted
// from left to right, then every character XML does not allow dropped and
// each invalid byte made U+FFFD). The decoding must never need its fault
// containment (a "Recovered from XML unmarshaling error" line means an
// internal fault on that input), must give the same result twice, and must
// hand out vouchers whose REMOTEID and ERP key are trimmed. Streamed as it
// would arrive, in pieces of sizes drawn from the input, the reply decodes
// exactly as held whole; so does the same reply in UTF-16.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "fuzz_checks.h"
#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_reader.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "support/whole_reply.h"

namespace lr::fuzz {
namespace {

bool Allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of a numeric reference "&#x?[0-9a-fA-F]+;" of at most
// kMaxReferenceDigits digits starting at s[i], or 0: with the x when hex
// digits follow it, else the digits straight after "&#".
size_t ReferenceEnd(std::string_view s, size_t i) {
  if (s.substr(i, 2) != "&#") return 0;
  for (size_t start : {i + 3, i + 2}) {
    if (start == i + 3 && (i + 2 >= s.size() || s[i + 2] != 'x')) continue;
    size_t k = start;
    while (k < s.size() && IsHex(s[k])) ++k;
    if (k > start && k - start <= kMaxReferenceDigits && k < s.size() && s[k] == ';') return k + 1;
  }
  return 0;
}

std::string ModelDeleteReferences(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (const size_t end = ReferenceEnd(s, i)) {
      i = end;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string ModelStrip(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (Allowed(r.cp)) AppendUtf8(out, r.cp);
    i += r.len;
  }
  return out;
}

void CheckCleaning(std::string_view in) {
  const std::string stripped = StripInvalidXMLChars(in);
  Check(stripped == ModelStrip(in), "StripInvalidXMLChars matches the model");
  Check(StripInvalidXMLChars(stripped) == stripped, "stripping is idempotent");
  const std::string escaped = EscapeXML(in);
  Check(escaped == ModelStrip(ModelDeleteReferences(in)), "EscapeXML matches the model");
  // Piece by piece through a tiny buffer: the same text.
  XmlCleaner cleaner(in, 1 + in.size() % 5);
  std::string pieces;
  while (cleaner.Next(pieces, 1 + in.size() % 3)) {
  }
  Check(pieces == escaped, "cleaning in pieces gives EscapeXML's text");
}

// Bytes written to standard output so far (redirected to a file at start).
off_t StdoutSize() {
  struct stat st {};
  std::fflush(stdout);
  if (::fstat(STDOUT_FILENO, &st) != 0) return 0;
  return st.st_size;
}

struct Digest {
  std::optional<std::string> error;
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  double status = 0;
  // A classic RESPONSE's reading: its line error and counters, in one text.
  std::optional<std::string> classic;
  bool operator==(const Digest& o) const {
    const bool same_status = (status == o.status) || (std::isnan(status) && std::isnan(o.status));
    return error == o.error && ids == o.ids && keys == o.keys && same_status &&
           classic == o.classic;
  }
};

std::optional<std::string> ClassicDigest(const Envelope& env) {
  if (!env.Classic) return std::nullopt;
  const ClassicResponse& c = *env.Classic;
  Check(c.HasCounters || c.LineError.has_value(),
        "a classic RESPONSE has counters or a line error");
  if (c.LineError) Check(!TrimView(*c.LineError).empty(), "a classic line error is not blank");
  const ImportResult& n = c.Counts;
  std::string out = c.HasCounters ? "counters" : "no counters";
  for (const int64_t v : {n.Created, n.Altered, n.Deleted, n.Combined, n.Ignored, n.Errors,
                          n.Cancelled, n.Exceptions}) {
    out += " " + std::to_string(v);
  }
  if (c.LineError) out += " line error " + *c.LineError;
  return out;
}

// pieceBytes and stagingBytes: the decoder's pieces and the cleaning's (0:
// their own sizes).
Digest Decode(std::string_view in, size_t pieceBytes = 0, size_t stagingBytes = 0) {
  Envelope env;
  Digest d;
  DecodeOptions options;
  options.PieceBytes = pieceBytes;
  d.error = SafeUnmarshal(in, env, kDefaultReplyLimits, options, stagingBytes);
  d.status = env.Header.Status;
  d.classic = ClassicDigest(env);
  if (d.classic) Check(d.error.has_value(), "a classic RESPONSE does not decode as an ENVELOPE");
  for (const TallyVoucher& v : RegisterVouchers(env)) {
    Check(TrimView(v.RemoteID) == v.RemoteID, "REMOTEID is trimmed", v.RemoteID);
    const std::string key = v.TorvErpKey();
    Check(TrimView(key) == key, "the ERP key is trimmed", key);
    d.ids.push_back(v.RemoteID);
    d.keys.push_back(key);
  }
  return d;
}

// The decoding of a reply that was turned from UTF-16 into this UTF-8: its
// declaration may name UTF-16.
Digest DecodeTranscoded(std::string_view utf8) {
  Envelope env;
  StreamingUnmarshal decode(env, nullptr);
  decode.AcceptUtf16Declaration();
  decode.Feed(utf8);
  decode.Finish();
  Digest d;
  d.error = decode.Result();
  d.status = env.Header.Status;
  d.classic = ClassicDigest(env);
  for (const TallyVoucher& v : RegisterVouchers(env)) {
    d.ids.push_back(v.RemoteID);
    d.keys.push_back(v.TorvErpKey());
  }
  return d;
}

// A reader's vouchers by group, listed as RegisterVouchers lists them.
class Collect : public VoucherSink {
 public:
  void Voucher(VoucherGroup group, TallyVoucher&& v) override {
    groups_[GroupIndex(group)].push_back(std::move(v));
  }
  std::vector<TallyVoucher> InOrder() const {
    std::vector<TallyVoucher> out;
    for (const auto& g : groups_) out.insert(out.end(), g.begin(), g.end());
    return out;
  }

 private:
  std::vector<TallyVoucher> groups_[kVoucherGroupCount];
};

// The reply fed to a ReplyReader in pieces whose sizes come from the reply's
// own bytes (1 to 64), as the transport would hand it over.
Digest Streamed(std::string_view bytes, std::string_view contentType) {
  Collect vouchers;
  ReplyReader reader(&vouchers);
  reader.Head(contentType);
  size_t salt = bytes.size();
  for (size_t at = 0; at < bytes.size();) {
    salt = salt * 31 + static_cast<unsigned char>(bytes[at]);
    const size_t n = std::min<size_t>(1 + salt % 64, bytes.size() - at);
    reader.Piece(bytes.substr(at, n));
    at += n;
  }
  reader.Finish(std::nullopt);
  Digest d;
  d.error = reader.Unmarshal();
  d.status = reader.Decoded().Header.Status;
  d.classic = ClassicDigest(reader.Decoded());
  for (const TallyVoucher& v : vouchers.InOrder()) {
    d.ids.push_back(v.RemoteID);
    d.keys.push_back(v.TorvErpKey());
  }
  return d;
}

// The reply as UTF-16LE with a mark: each character of it, an invalid byte
// as U+FFFD.
std::string AsUtf16(std::string_view in) {
  std::string out("\xFF\xFE", 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < in.size();) {
    const DecodedRune r = DecodeRune(in, i);
    if (r.cp >= 0x10000) {
      unit(0xD800 + ((r.cp - 0x10000) >> 10));
      unit(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
    } else {
      unit(r.cp);
    }
    i += r.len;
  }
  return out;
}

void CheckDecoding(std::string_view in) {
  const off_t before = StdoutSize();
  const Digest first = Decode(in);
  Check(StdoutSize() == before, "decoding needed its fault containment (see the output file)");
  if (first.error) Check(!first.error->empty(), "a decoding error has a text");
  Check(Decode(in) == first, "decoding the same reply twice gives the same result");
  // Read in small pieces, the reply decodes exactly as in one.
  const Digest pieces = Decode(in, 1 + in.size() % 7, 1 + in.size() % 4);
  Check(pieces == first, "decoding in small pieces gives the same result");
  // Streamed, a reply that looks like UTF-16 (a byte-order mark, the NULs of
  // UTF-16 text) is read as UTF-16: compared with its whole transcoding.
  const std::string whole = ReplyToUtf8(in);
  Check(Streamed(in, "") == (whole == in ? first : DecodeTranscoded(whole)),
        "a streamed reply decodes as one held whole");
  // The same characters in UTF-16 read as their UTF-8 does.
  std::string utf8;
  for (size_t i = 0; i < in.size();) {
    const DecodedRune r = DecodeRune(in, i);
    AppendUtf8(utf8, r.cp);
    i += r.len;
  }
  const Digest transcoded = DecodeTranscoded(utf8);
  Check(Streamed(AsUtf16(in), "text/xml; charset=utf-16") == transcoded,
        "a UTF-16 reply decodes as its UTF-8");
  // Its UTF-8 reads the same but where the declaration names UTF-16, which
  // only a reply turned from UTF-16 may do: the UTF-8 stops there.
  const Digest plain = Decode(utf8);
  Check(plain == transcoded ||
            (plain.error && plain.error->find("unsupported encoding \"") != std::string::npos),
        "a reply turned from UTF-16 differs only in the UTF-16 declaration it may have");
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder's fault line goes to standard output; keep it in a file that
  // each run can look at.
  char path[] = "/tmp/lr-xml-fuzz-stdout-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    ::unlink(path);
  }
  lr::InitGatewayPatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  lr::fuzz::CheckCleaning(in);
  lr::fuzz::CheckDecoding(in);
  return 0;
}
