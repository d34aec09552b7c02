// The strict decoding of a cleaned reply into an Envelope.
//
// expat does the XML work (well-formedness, the five predefined entities,
// character data, byte positions); this layer adds what the records need:
//   - the prolog is scanned here, so text before the document element is
//     skipped, an XML declaration is checked (version 1.0, UTF-8) and a
//     DOCTYPE that declares entities is refused; expat starts at the first
//     start tag and therefore never sees a DTD, so every entity reference
//     other than the predefined five is an error;
//   - parsing stops at the document element's end tag, so whatever follows
//     it is never read;
//   - prefixes are resolved here, not by expat's namespace mode, because
//     Tally writes "UDF:" without declaring it: an undeclared prefix stands
//     for a namespace of that very name;
//   - each child element goes to the first field, in record order, whose
//     name matches its local name; elements no field takes are skipped
//     whole, without any work beyond expat's own.
// A VOUCHER keeps its inner XML as a byte range of the cleaned reply.
#include <expat.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "config/gateway/clean.h"
#include "config/gateway/decode_testing.h"
#include "config/gateway/envelope.h"
#include "config/gateway/texts.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

static_assert(std::is_same_v<XML_Char, char>, "expat must be built for UTF-8 (char) names");

thread_local DecodeProbe tlsProbe = nullptr;
thread_local size_t tlsPieceBytes = 0;  // 0: the decoder's own sizes
thread_local size_t tlsStagingBytes = 0;

// ---- Patterns.

// A literal word as a pattern that ignores letter case by Unicode simple case
// folding: besides the two ASCII cases, K also matches U+212A KELVIN SIGN and
// S matches U+017F LATIN SMALL LETTER LONG S. Other characters stand for
// themselves and must not be pattern syntax.
std::string FoldedLiteral(std::string_view word) {
  std::string out;
  for (const char c : word) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == 'K') {
      out += "(?:K|k|\xE2\x84\xAA)";
    } else if (upper == 'S') {
      out += "(?:S|s|\xC5\xBF)";
    } else if (upper >= 'A' && upper <= 'Z') {
      out += '[';
      out += upper;
      out += static_cast<char>(upper - 'A' + 'a');
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// torvErpKeyRe:
//   (?i)<(?:UDF:)?TORVERPKEY(?:\s[^>]*)?>([^<]*)</(?:UDF:)?TORVERPKEY>
// written out so that "ignore case" is Unicode simple folding and \s is
// exactly space, tab, line feed, form feed and carriage return. The reply is
// valid UTF-8 by the time it is searched, so the negated classes may match
// byte by byte.
const boost::regex& TorvErpKeyRe() {
  static const boost::regex re = [] {
    const std::string prefix = "(?:" + FoldedLiteral("UDF:") + ")?";
    const std::string name = FoldedLiteral("TORVERPKEY");
    const std::string pattern =
        "<" + prefix + name + "(?:[ \t\n\f\r][^>]*)?>([^<]*)</" + prefix + name + ">";
    return boost::regex(pattern, boost::regex::perl);
  }();
  return re;
}

// Where the first "<" stands that torvErpKeyRe could match from, or npos:
// "<", an optional "UDF:", then "TORVERP" in any case (none of these letters
// has a fold outside ASCII). A voucher without one, most of them, is never
// searched by the pattern; no match can start before it.
size_t FirstKeyTagCandidate(std::string_view s) {
  auto startsFolded = [&s](size_t at, std::string_view lower) {
    if (at + lower.size() > s.size()) return false;
    for (size_t k = 0; k < lower.size(); ++k) {
      if (AsciiLower(s[at + k]) != lower[k]) return false;
    }
    return true;
  };
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    const size_t name = startsFolded(i + 1, "udf:") ? i + 5 : i + 1;
    if (startsFolded(name, "torverp")) return i;
  }
  return std::string_view::npos;
}

// ---- Numbers.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string NumberError(std::string_view prefix, std::string_view text, std::string_view cause) {
  std::string e(prefix);
  e.append(text);
  e.append(cause);
  return e;
}

// A decimal integer with an optional sign. Returns the error text, or
// nullopt with out set.
std::optional<std::string> ParseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return NumberError(tx::kParseIntPrefix, s, tx::kInvalidSyntax);
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return NumberError(tx::kParseIntPrefix, s, tx::kInvalidSyntax);
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (overflow || v > (limit - d) / 10) {
      overflow = true;  // keep checking the syntax of the rest
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return NumberError(tx::kParseIntPrefix, s, tx::kOutOfRange);
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

// A decimal floating-point number: an optional sign, digits with an optional
// decimal point (at least one digit), an optional exponent; or, with an
// optional sign, "inf" or "infinity"; or "nan" (any case). A value too large
// for a double fails; one too small becomes zero.
std::optional<std::string> ParseFloat64(std::string_view s, double& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view rest = s.substr(i);
  if (EqualsIgnoreAsciiCase(rest, "inf") || EqualsIgnoreAsciiCase(rest, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  if (i == 0 && EqualsIgnoreAsciiCase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // Syntax, and the decimal position of the leading digit for range errors.
  const size_t mantissaStart = i;
  int64_t intDigits = 0;  // digits before the point
  int64_t leadZeros = 0;  // zeros before the first non-zero digit, after the point
  bool seenNonZero = false;
  int64_t nonZeroPos = 0;  // position of the first non-zero digit relative to the point
  size_t digits = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
    if (!seenNonZero && s[i] != '0') {
      seenNonZero = true;
      nonZeroPos = intDigits;
    }
    ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
      if (!seenNonZero) {
        if (s[i] != '0') {
          seenNonZero = true;
          nonZeroPos = -leadZeros - 1;
        } else {
          ++leadZeros;
        }
      }
    }
  }
  if (digits == 0) return NumberError(tx::kParseFloatPrefix, s, tx::kInvalidSyntax);
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i == s.size() || !IsDigit(s[i])) {
      return NumberError(tx::kParseFloatPrefix, s, tx::kInvalidSyntax);
    }
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return NumberError(tx::kParseFloatPrefix, s, tx::kInvalidSyntax);

  double v = 0;
  const char* first = s.data() + mantissaStart;
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The leading digit stands at 10^(nonZeroPos + exponent): far above one
    // it is an overflow, far below one an underflow to zero.
    if (seenNonZero && nonZeroPos + exponent > 0) {
      return NumberError(tx::kParseFloatPrefix, s, tx::kOutOfRange);
    }
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return NumberError(tx::kParseFloatPrefix, s, tx::kInvalidSyntax);
  }
  out = negative ? -v : v;
  return std::nullopt;
}

// ---- Names.

struct QName {
  std::string_view prefix;
  std::string_view local;
};

// "p:l" with exactly one colon and both parts non-empty has a prefix; any
// other name is all local name.
QName SplitName(std::string_view s) {
  const size_t c = s.find(':');
  if (c == std::string_view::npos || c == 0 || c + 1 == s.size() ||
      s.find(':', c + 1) != std::string_view::npos) {
    return {{}, s};
  }
  return {s.substr(0, c), s.substr(c + 1)};
}

// ---- The voucher step's raw record.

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
};

// Copies the raw record onto the voucher and finds the key by the pattern
// search when no key list holds one.
void ApplyVoucherStep(VoucherFields&& f, TallyVoucher& v) {
  v.RemoteID = Trim(f.RemoteIDAttr);
  if (v.RemoteID.empty()) v.RemoteID = Trim(f.RemoteIDElem);
  v.ObjView = std::move(f.ObjView);
  v.VoucherNumber = std::move(f.VoucherNumber);
  v.GUID = std::move(f.GUID);
  v.IsInvoice = std::move(f.IsInvoice);
  v.Date = std::move(f.Date);
  v.Narration = std::move(f.Narration);
  v.IsCostCenter = std::move(f.IsCostCenter);
  v.VoucherType = std::move(f.VoucherType);
  v.PartyName = std::move(f.PartyName);
  v.Action = std::move(f.Action);
  v.TorvErpKeyList = std::move(f.TorvErpKeyList);
  v.TorvErpKeyListPrefixed = std::move(f.TorvErpKeyListPrefixed);
  if (v.TorvErpKey().empty()) {
    boost::match_results<const char*> m;
    const size_t from = FirstKeyTagCandidate(f.InnerXML);
    const char* begin = f.InnerXML.data();
    if (from != std::string_view::npos &&
        boost::regex_search(begin + from, begin + f.InnerXML.size(), m, TorvErpKeyRe())) {
      v.torvErpKeyFallback = Trim(std::string_view(m[1].first, m[1].length()));
    }
  }
}

// ---- The prolog.

struct PrologScan {
  size_t rootStart = std::string_view::npos;  // offset of the first start tag
  std::optional<std::string> error;           // a syntax error, or "EOF"
};

std::string SyntaxError(size_t line, std::string_view message) {
  std::string e(tx::kSyntaxErrorPrefix);
  e += std::to_string(line);
  e += ": ";
  e.append(message);
  return e;
}

size_t LineAt(std::string_view doc, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < doc.size(); ++i) {
    if (doc[i] == '\n') ++line;
  }
  return line;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the pseudo-attributes of an XML declaration (the text between
// "<?xml" and "?>"). Returns the problem, or nullopt.
std::optional<std::string> CheckXmlDeclaration(std::string_view content) {
  std::optional<std::string_view> version;
  std::optional<std::string_view> encoding;
  size_t i = 0;
  while (true) {
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (i == content.size()) break;
    const size_t nameStart = i;
    while (i < content.size() && !IsXmlSpace(content[i]) && content[i] != '=') ++i;
    const std::string_view name = content.substr(nameStart, i - nameStart);
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (name.empty() || i == content.size() || content[i] != '=') {
      return std::string(tx::kMalformedDeclaration);
    }
    ++i;
    while (i < content.size() && IsXmlSpace(content[i])) ++i;
    if (i == content.size() || (content[i] != '"' && content[i] != '\'')) {
      return std::string(tx::kMalformedDeclaration);
    }
    const char quote = content[i++];
    const size_t valueEnd = content.find(quote, i);
    if (valueEnd == std::string_view::npos) return std::string(tx::kMalformedDeclaration);
    const std::string_view value = content.substr(i, valueEnd - i);
    i = valueEnd + 1;
    if (name == "version") version = value;
    if (name == "encoding") encoding = value;
  }
  if (!version) return std::string(tx::kMissingVersion);
  if (*version != "1.0") {
    return std::string(tx::kUnsupportedVersion) + std::string(*version) +
           std::string(tx::kOnlyVersion10);
  }
  if (encoding && !EqualsIgnoreAsciiCase(*encoding, "utf-8")) {
    return std::string(tx::kUnsupportedEncoding) + std::string(*encoding) +
           std::string(tx::kOnlyUtf8);
  }
  return std::nullopt;
}

// Skips a DOCTYPE whose "<!DOCTYPE" starts at pos; returns the offset after
// it. Quoted strings, comments and the internal subset are passed over; an
// entity declaration refuses the document.
PrologScan SkipDoctype(std::string_view doc, size_t& pos) {
  PrologScan r;
  size_t i = pos + 9;  // "<!DOCTYPE"
  int depth = 1;
  char quote = 0;
  while (i < doc.size()) {
    const char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '<') {
      if (doc.substr(i, 4) == "<!--") {
        const size_t end = doc.find("-->", i + 4);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 8) == "<!ENTITY") {
        r.error = SyntaxError(LineAt(doc, i), tx::kEntityDeclRefused);
        return r;
      }
      ++depth;
      ++i;
      continue;
    }
    if (c == '>') {
      if (--depth == 0) {
        pos = i + 1;
        return r;
      }
    }
    ++i;
  }
  r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
  return r;
}

// Finds the first start tag. Text, comments, processing instructions, CDATA
// sections and a DOCTYPE before it are skipped; an XML declaration among them
// is checked.
PrologScan ScanProlog(std::string_view doc) {
  PrologScan r;
  size_t i = 0;
  while (true) {
    i = doc.find('<', i);
    if (i == std::string_view::npos) {
      r.error = std::string(tx::kEOF);  // no document element at all
      return r;
    }
    if (i + 1 >= doc.size()) {
      r.error = SyntaxError(LineAt(doc, i), tx::kUnexpectedEOF);
      return r;
    }
    const char next = doc[i + 1];
    if (next == '?') {
      const size_t end = doc.find("?>", i + 2);
      if (end == std::string_view::npos) {
        r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
        return r;
      }
      const std::string_view content = doc.substr(i + 2, end - i - 2);
      size_t t = 0;
      while (t < content.size() && !IsXmlSpace(content[t])) ++t;
      if (content.substr(0, t) == "xml") {
        if (auto problem = CheckXmlDeclaration(content.substr(t))) {
          r.error = SyntaxError(LineAt(doc, i), *problem);
          return r;
        }
      }
      i = end + 2;
      continue;
    }
    if (next == '!') {
      if (doc.substr(i, 4) == "<!--") {
        const size_t dashes = doc.find("--", i + 4);
        if (dashes == std::string_view::npos) {
          r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
          return r;
        }
        if (dashes + 2 >= doc.size() || doc[dashes + 2] != '>') {
          r.error = SyntaxError(LineAt(doc, dashes), tx::kDoubleDashInComment);
          return r;
        }
        i = dashes + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<![CDATA[") {
        const size_t end = doc.find("]]>", i + 9);
        if (end == std::string_view::npos) {
          r.error = SyntaxError(LineAt(doc, doc.size()), tx::kUnexpectedEOF);
          return r;
        }
        i = end + 3;
        continue;
      }
      if (doc.substr(i, 9) == "<!DOCTYPE") {
        PrologScan d = SkipDoctype(doc, i);
        if (d.error) return d;
        continue;
      }
      r.error = SyntaxError(LineAt(doc, i), std::string(tx::kInvalidPrologMarkup) + "!");
      return r;
    }
    if (next == '/') {
      size_t end = i + 2;
      while (end < doc.size() && doc[end] != '>' && !IsXmlSpace(doc[end])) ++end;
      r.error = SyntaxError(LineAt(doc, i), std::string(tx::kUnexpectedEndElement) +
                                                std::string(doc.substr(i + 2, end - i - 2)) + ">");
      return r;
    }
    r.rootStart = i;  // expat checks the name itself
    return r;
  }
}

// ---- The decoder proper.

enum class Kind : uint8_t {
  Envelope,
  Header,
  Body,
  Data,
  ImportResult,
  RequestData,
  Message,
  Collection,
  Voucher,
  KeyList,
  VoucherType,
  Company,
};

enum class LeafKind : uint8_t { Text, OptText, Int, OptInt, Float };

struct Frame {
  Kind kind;
  void* target;
  size_t nsMark;  // size of the binding stack before this element's declarations
};

struct Binding {
  std::string prefix;  // "" for the default namespace
  std::string uri;
};

class Decoder {
 public:
  Decoder(XmlCleaner& source, Envelope& env) : source_(source), env_(env) {}

  std::optional<std::string> Run() {
    // The prolog from the first piece; one that does not end in it (a rare
    // thing) is read with the whole reply.
    bool more = source_.Next(window_, pieceBytes_);
    PrologScan prolog = ScanProlog(window_);
    if (more && (prolog.error || prolog.rootStart == std::string_view::npos)) {
      while (source_.Next(window_, pieceBytes_)) {
      }
      more = false;
      prolog = ScanProlog(window_);
    }
    if (prolog.error) return prolog.error;
    base_ = prolog.rootStart;
    prologLines_ = LineAt(window_, base_) - 1;

    struct ParserFree {
      void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
        XML_ParserCreate("UTF-8"));
    if (!parser) throw std::bad_alloc();
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Decoder::OnText);

    // Fed in pieces, each cleaned as it is needed: neither expat nor the
    // decoder ever holds a copy of a large reply. The window keeps the
    // cleaned text from the open voucher's start (its inner XML is cut from
    // it) or from the last element seen.
    size_t fed = base_;  // offset in the cleaned text of what expat has next
    while (true) {
      const size_t end = windowStart_ + window_.size();
      const size_t n = std::min(pieceBytes_, end - fed);
      const bool final = !more && fed + n == end;
      const XML_Status st =
          XML_Parse(parser_, window_.data() + (fed - windowStart_), static_cast<int>(n), final);
      if (fault_) std::rethrow_exception(fault_);
      if (error_) return error_;
      if (rootClosed_) return std::nullopt;
      if (st != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser_);
        const size_t line = static_cast<size_t>(XML_GetCurrentLineNumber(parser_)) + prologLines_;
        return SyntaxError(line, XML_ErrorString(code));
      }
      fed += n;
      if (final) break;
      if (fed == end) {
        Slide();
        more = source_.Next(window_, pieceBytes_);
      }
    }
    // expat reports an unclosed document element itself; this is a guard.
    return SyntaxError(static_cast<size_t>(XML_GetCurrentLineNumber(parser_)) + prologLines_,
                       tx::kUnexpectedEOF);
  }

 private:
  // expat may still deliver the rest of the current token (the end of an
  // empty element) after a stop; the decoder is done by then.
  bool Stopped() const { return error_.has_value() || fault_ != nullptr || rootClosed_; }

  static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* d = static_cast<Decoder*>(ud);
    if (d->Stopped()) return;
    d->lastElement_ = d->ByteIndex();
    try {
      d->Start(name, atts);
    } catch (...) {
      d->fault_ = std::current_exception();
      XML_StopParser(d->parser_, XML_FALSE);
    }
  }

  static void XMLCALL OnEnd(void* ud, const XML_Char*) {
    auto* d = static_cast<Decoder*>(ud);
    if (d->Stopped()) return;
    d->lastElement_ = d->ByteIndex();
    try {
      d->End();
    } catch (...) {
      d->fault_ = std::current_exception();
      XML_StopParser(d->parser_, XML_FALSE);
    }
  }

  static void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
    auto* d = static_cast<Decoder*>(ud);
    if (d->skipDepth_ != 0 || !d->leafActive_ || d->Stopped()) return;
    try {
      d->leafText_.append(s, static_cast<size_t>(len));
    } catch (...) {
      d->fault_ = std::current_exception();
      XML_StopParser(d->parser_, XML_FALSE);
    }
  }

  void Fail(std::string message) {
    error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  size_t ByteIndex() const { return base_ + static_cast<size_t>(XML_GetCurrentByteIndex(parser_)); }

  // Drops the cleaned text no element still needs from the window's front:
  // expat reports elements in order, so nothing before the last one seen is
  // looked at again, and an open voucher keeps its inner XML.
  void Slide() {
    size_t keep = lastElement_;
    if (voucher_) keep = std::min(keep, voucherInnerStart_);
    if (keep <= windowStart_ || keep - windowStart_ < pieceBytes_ / 2) return;
    window_.erase(0, keep - windowStart_);
    windowStart_ = keep;
  }

  // Pushes the namespace declarations among the attributes.
  void DeclareNamespaces(const XML_Char** atts) {
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      const std::string_view name(a[0]);
      if (name == "xmlns") {
        bindings_.push_back({std::string(), std::string(a[1])});
        continue;
      }
      const QName q = SplitName(name);
      if (q.prefix == "xmlns") bindings_.push_back({std::string(q.local), std::string(a[1])});
    }
  }

  std::string ResolveSpace(std::string_view prefix) const {
    if (prefix == "xmlns") return std::string(prefix);
    if (prefix == "xml") return std::string(tx::kXmlNamespace);
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix == prefix) return it->uri;
    }
    return std::string(prefix);  // undeclared: the prefix names the namespace
  }

  void BeginLeaf(LeafKind kind, void* target) {
    leafActive_ = true;
    leafKind_ = kind;
    leafTarget_ = target;
    leafText_.clear();
  }

  void PushRecord(Kind kind, void* target, size_t nsMark) {
    frames_.push_back({kind, target, nsMark});
  }

  void Start(std::string_view rawName, const XML_Char** atts) {
    if (skipDepth_ != 0 || leafActive_) {
      ++skipDepth_;  // inside a skipped element, or a child of a text or number
      return;
    }
    const size_t nsMark = bindings_.size();
    DeclareNamespaces(atts);
    const QName name = SplitName(rawName);
    if (tlsProbe != nullptr) tlsProbe(name.local);

    if (frames_.empty()) {
      if (name.local != tx::kEnvelopeName) {
        Fail(std::string(tx::kExpectedElementPrefix) + std::string(tx::kEnvelopeName) +
             std::string(tx::kButHave) + std::string(name.local) + ">");
        return;
      }
      env_.XMLName = {ResolveSpace(name.prefix), std::string(name.local)};
      PushRecord(Kind::Envelope, &env_, nsMark);
      return;
    }

    const Frame& top = frames_.back();
    const std::string_view n = name.local;
    bool taken = true;
    switch (top.kind) {
      case Kind::Envelope: {
        auto& e = *static_cast<Envelope*>(top.target);
        if (n == "HEADER") {
          PushRecord(Kind::Header, &e.Header, nsMark);
        } else if (n == "BODY") {
          PushRecord(Kind::Body, &e.Body, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Header: {
        auto& h = *static_cast<TallyHeader*>(top.target);
        if (n == "VERSION") {
          BeginLeaf(LeafKind::Text, &h.Version);
        } else if (n == "STATUS") {
          BeginLeaf(LeafKind::Float, &h.Status);
        } else if (n == "TALLYREQUEST") {
          BeginLeaf(LeafKind::Text, &h.TallyRequest);
        } else if (n == "TYPE") {
          BeginLeaf(LeafKind::Text, &h.Type);
        } else if (n == "ID") {
          BeginLeaf(LeafKind::Text, &h.ID);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Body: {
        auto& b = *static_cast<TallyBody*>(top.target);
        if (n == "DESC") {
          taken = false;  // TallyDesc keeps nothing: its content is read past
        } else if (n == "DATA") {
          PushRecord(Kind::Data, &b.Data, nsMark);
        } else if (n == "IMPORTDATA") {
          if (!b.ImportData) b.ImportData.emplace();
          PushRecord(Kind::Data, &*b.ImportData, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Data: {
        auto& d = *static_cast<Data*>(top.target);
        if (n == "LINEERROR") {
          BeginLeaf(LeafKind::OptText, &d.LineError);
        } else if (n == "ERRORS") {
          BeginLeaf(LeafKind::OptInt, &d.Errors);
        } else if (n == "IMPORTRESULT") {
          if (!d.ImportResult) d.ImportResult.emplace();
          PushRecord(Kind::ImportResult, &*d.ImportResult, nsMark);
        } else if (n == "REQUESTDATA") {
          if (!d.RequestData) d.RequestData.emplace();
          PushRecord(Kind::RequestData, &*d.RequestData, nsMark);
        } else if (n == "COLLECTION") {
          if (!d.Collection) d.Collection.emplace();
          PushRecord(Kind::Collection, &*d.Collection, nsMark);
        } else if (n == "TALLYMESSAGE") {
          StartMessage(d.TallyMessages, name, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::ImportResult: {
        auto& r = *static_cast<ImportResult*>(top.target);
        int64_t* field = n == "CREATED"      ? &r.Created
                         : n == "ALTERED"    ? &r.Altered
                         : n == "DELETED"    ? &r.Deleted
                         : n == "COMBINED"   ? &r.Combined
                         : n == "IGNORED"    ? &r.Ignored
                         : n == "ERRORS"     ? &r.Errors
                         : n == "CANCELLED"  ? &r.Cancelled
                         : n == "EXCEPTIONS" ? &r.Exceptions
                                             : nullptr;
        if (field != nullptr) {
          BeginLeaf(LeafKind::Int, field);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::RequestData: {
        auto& r = *static_cast<RequestData*>(top.target);
        if (n == "TALLYMESSAGE") {
          StartMessage(r.TallyMessages, name, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Message: {
        auto& m = *static_cast<TallyMessage*>(top.target);
        if (n == "VOUCHER") {
          StartVoucher(m.Voucher, atts, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Collection: {
        auto& c = *static_cast<Collection*>(top.target);
        if (n == "VOUCHER") {
          c.Vouchers.emplace_back();
          StartVoucher(c.Vouchers.back(), atts, nsMark);
        } else if (n == "COMPANY") {
          auto& company = c.Companies.emplace_back();
          for (const XML_Char** a = atts; *a != nullptr; a += 2) {
            if (SplitName(a[0]).local == "NAME") company.Name = a[1];
          }
          PushRecord(Kind::Company, &company, nsMark);
        } else if (n == "VOUCHERTYPE") {
          auto& type = c.VoucherTypes.emplace_back();
          for (const XML_Char** a = atts; *a != nullptr; a += 2) {
            if (SplitName(a[0]).local == "NAME") type.NameAttr = a[1];
          }
          PushRecord(Kind::VoucherType, &type, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Voucher: {
        auto& f = *voucher_;
        if (n == "REMOTEID") {
          BeginLeaf(LeafKind::Text, &f.RemoteIDElem);
        } else if (n == "VOUCHERNUMBER") {
          BeginLeaf(LeafKind::Text, &f.VoucherNumber);
        } else if (n == "GUID") {
          BeginLeaf(LeafKind::Text, &f.GUID);
        } else if (n == "ISINVOICE") {
          BeginLeaf(LeafKind::Text, &f.IsInvoice);
        } else if (n == "DATE") {
          BeginLeaf(LeafKind::Text, &f.Date);
        } else if (n == "NARRATION") {
          BeginLeaf(LeafKind::Text, &f.Narration);
        } else if (n == "ISCOSTCENTRE") {
          BeginLeaf(LeafKind::Text, &f.IsCostCenter);
        } else if (n == "VOUCHERTYPENAME") {
          BeginLeaf(LeafKind::Text, &f.VoucherType);
        } else if (n == "PARTYNAME") {
          BeginLeaf(LeafKind::OptText, &f.PartyName);
        } else if (n == "TORVERPKEY.LIST") {
          // The unprefixed list is the earlier field and takes any prefix, so
          // every TORVERPKEY.LIST lands here, "UDF:" or not; the UDF list
          // after it (namespace UDF only) is never reached by decoding.
          PushRecord(Kind::KeyList, &f.TorvErpKeyList, nsMark);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::KeyList: {
        auto& list = *static_cast<TallyKeyList*>(top.target);
        if (n == "TORVERPKEY") {
          list.Keys.emplace_back();
          BeginLeaf(LeafKind::Text, &list.Keys.back());
        } else {
          taken = false;
        }
        break;
      }
      case Kind::VoucherType: {
        auto& t = *static_cast<TallyVoucherType*>(top.target);
        if (n == "NAME") {
          BeginLeaf(LeafKind::Text, &t.Name);
        } else {
          taken = false;
        }
        break;
      }
      case Kind::Company: {
        auto& c = *static_cast<TallyCompany*>(top.target);
        if (n == "TDLSTATUS") {
          BeginLeaf(LeafKind::Text, &c.TdlStatus);
        } else {
          taken = false;
        }
        break;
      }
    }
    if (!taken) skipDepth_ = 1;
    // Only a record reads further elements, so only its declarations stay
    // in scope (until its end tag).
    if (!taken || leafActive_) bindings_.resize(nsMark);
  }

  void StartMessage(std::vector<TallyMessage>& list, const QName& name, size_t nsMark) {
    auto& m = list.emplace_back();
    m.XMLName = {ResolveSpace(name.prefix), std::string(name.local)};
    PushRecord(Kind::Message, &m, nsMark);
  }

  void StartVoucher(TallyVoucher& target, const XML_Char** atts, size_t nsMark) {
    voucher_.emplace();
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      const std::string_view local = SplitName(a[0]).local;
      if (local == "REMOTEID") {
        voucher_->RemoteIDAttr = a[1];
      } else if (local == "OBJVIEW") {
        voucher_->ObjView = a[1];
      } else if (local == "ACTION") {
        voucher_->Action = a[1];
      }
    }
    voucherInnerStart_ = ByteIndex() + static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    PushRecord(Kind::Voucher, &target, nsMark);
  }

  void End() {
    if (skipDepth_ != 0) {
      --skipDepth_;
      return;
    }
    if (leafActive_) {
      leafActive_ = false;
      FinishLeaf();
      return;
    }
    const Frame top = frames_.back();
    frames_.pop_back();
    bindings_.resize(top.nsMark);
    if (top.kind == Kind::Voucher) {
      const size_t end = ByteIndex();
      voucher_->InnerXML = std::string_view(window_).substr(voucherInnerStart_ - windowStart_,
                                                            end - voucherInnerStart_);
      ApplyVoucherStep(std::move(*voucher_), *static_cast<TallyVoucher*>(top.target));
      voucher_.reset();
    }
    if (frames_.empty()) {
      rootClosed_ = true;  // nothing after the document element is read
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void FinishLeaf() {
    switch (leafKind_) {
      case LeafKind::Text:
        *static_cast<std::string*>(leafTarget_) = std::move(leafText_);
        break;
      case LeafKind::OptText:
        *static_cast<std::optional<std::string>*>(leafTarget_) = std::move(leafText_);
        break;
      case LeafKind::Int:
      case LeafKind::OptInt: {
        int64_t v = 0;
        if (!leafText_.empty()) {
          if (auto err = ParseInt64(TrimView(leafText_), v)) {
            Fail(std::move(*err));
            return;
          }
        }
        if (leafKind_ == LeafKind::Int) {
          *static_cast<int64_t*>(leafTarget_) = v;
        } else {
          *static_cast<std::optional<int64_t>*>(leafTarget_) = v;
        }
        break;
      }
      case LeafKind::Float: {
        double v = 0;
        if (!leafText_.empty()) {
          if (auto err = ParseFloat64(TrimView(leafText_), v)) {
            Fail(std::move(*err));
            return;
          }
        }
        *static_cast<double*>(leafTarget_) = v;
        break;
      }
    }
    leafText_.clear();
  }

  // Pieces of this size: large enough that the cost of a call is nothing,
  // small enough to stay in the cache.
  static constexpr size_t kDefaultPieceBytes = size_t{64} << 10;
  const size_t pieceBytes_ = tlsPieceBytes != 0 ? tlsPieceBytes : kDefaultPieceBytes;

  XmlCleaner& source_;
  Envelope& env_;
  XML_Parser parser_ = nullptr;
  std::string window_;      // cleaned text from windowStart_ on
  size_t windowStart_ = 0;  // offsets are in the whole cleaned text
  size_t lastElement_ = 0;  // where the last element reported starts
  size_t base_ = 0;         // offset of the document element
  size_t prologLines_ = 0;  // line breaks before it

  std::vector<Frame> frames_;
  std::vector<Binding> bindings_;
  size_t skipDepth_ = 0;

  bool leafActive_ = false;
  LeafKind leafKind_ = LeafKind::Text;
  void* leafTarget_ = nullptr;
  std::string leafText_;

  // A VOUCHER has no child that is itself read as a voucher, so one raw
  // record at a time suffices.
  std::optional<VoucherFields> voucher_;
  size_t voucherInnerStart_ = 0;

  bool rootClosed_ = false;
  std::optional<std::string> error_;
  std::exception_ptr fault_;
};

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

void setDecodeProbeForTesting(DecodeProbe probe) { tlsProbe = probe; }

void setDecodePiecesForTesting(size_t pieceBytes, size_t stagingBytes) {
  tlsPieceBytes = pieceBytes;
  tlsStagingBytes = stagingBytes;
}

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
  try {
    XmlCleaner cleaner(data, tlsStagingBytes != 0 ? tlsStagingBytes : XmlCleaner::kStagingBytes);
    Decoder decoder(cleaner, target);
    return decoder.Run();
  } catch (const std::exception& e) {
    ReportRecovered(e.what());
  } catch (...) {
    ReportRecovered(tx::kRecoveredUnknown);
  }
  return std::nullopt;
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
  out.reserve(count(envelope.Body.Data) +
              (envelope.Body.ImportData ? count(*envelope.Body.ImportData) : 0));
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

void InitGatewayPatterns() { (void)TorvErpKeyRe(); }

}  // namespace lr
