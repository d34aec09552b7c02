#include "gateway/envelope_voucher.h"

#include <boost/regex.hpp>

#include "base/unicode.h"
#include "gateway/envelope_ascii.h"

namespace lr::decode_detail {
namespace {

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

// Whether s, from at on, begins like a name torvErpKeyRe could match: an
// optional "UDF:", then "TORVERP" in any case (none of these letters has a
// fold outside ASCII). s[at] is read first, so that most names are
// refused at once; end is how far s may be read.
bool KeyNameAt(const char* s, size_t at, size_t end) {
  auto startsFolded = [&](size_t from, std::string_view lower) {
    if (from + lower.size() > end) return false;
    for (size_t k = 0; k < lower.size(); ++k) {
      if (AsciiLower(s[from + k]) != lower[k]) return false;
    }
    return true;
  };
  const size_t name = startsFolded(at, "udf:") ? at + 4 : at;
  return startsFolded(name, "torverp");
}

// Where the first "<" stands that torvErpKeyRe could match from, or npos.
// A voucher without one, most of them, is never searched by the pattern;
// no match can start before it.
size_t FirstKeyTagCandidate(std::string_view s) {
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (KeyNameAt(s.data(), i + 1, s.size())) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool MayStartKeyTag(const char* rawName) {
  // Most names are refused on their first letter, without their length.
  const char first = AsciiLower(rawName[0]);
  if (first != 'u' && first != 't') return false;
  const std::string_view name(rawName);
  return KeyNameAt(name.data(), 0, name.size());
}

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
  if (v.TorvErpKey().empty() && f.MayHoldKeyTag) {
    boost::match_results<const char*> m;
    const size_t from = FirstKeyTagCandidate(f.InnerXML);
    const char* begin = f.InnerXML.data();
    if (from != std::string_view::npos &&
        boost::regex_search(begin + from, begin + f.InnerXML.size(), m, TorvErpKeyRe())) {
      v.torvErpKeyFallback = Trim(std::string_view(m[1].first, m[1].length()));
    }
  }
}

void InitKeyPattern() { (void)TorvErpKeyRe(); }

}  // namespace lr::decode_detail
