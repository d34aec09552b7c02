#include "pipeline/trace.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gateway/gateway.h"
#include "pipeline/texts.h"

namespace lr {
namespace {

namespace texts = pipeline_texts;

// Byte classes the scanners work with. Bytes of 0x80 and above are neither
// space nor word characters, so invalid UTF-8 needs no special handling: the
// patterns' negated classes ([^"], [^>], [^<]) accept any byte but the one
// they exclude, and no byte of a multi-byte sequence is below 0x80.
struct ByteClasses {
  std::array<bool, 256> space{};
  std::array<bool, 256> word{};
  std::array<unsigned char, 256> lower{};  // ASCII letters folded to lower case
};

const ByteClasses& Classes() {
  static const ByteClasses classes = [] {
    ByteClasses c;
    for (int b = 0; b < 256; ++b) {
      const auto u = static_cast<unsigned char>(b);
      c.lower[u] = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : u;
      c.word[u] =
          (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
    }
    for (const char s : {' ', '\t', '\n', '\f', '\r'})
      c.space[static_cast<unsigned char>(s)] = true;
    return c;
  }();
  return classes;
}

constexpr std::string_view kKeyword = "remoteid";  // lower case: compared folded
constexpr std::string_view kAttrSource = "(?i)\\bREMOTEID\\s*=\\s*\"([^\"]*)\"";
constexpr std::string_view kElemSource = "(?i)<REMOTEID(?:\\s[^>]*)?>([^<]*)</REMOTEID>";

// Whether text holds kKeyword at pos, ignoring ASCII case.
bool KeywordAt(const ByteClasses& c, std::string_view text, size_t pos) {
  if (pos > text.size() || text.size() - pos < kKeyword.size()) return false;
  for (size_t i = 0; i < kKeyword.size(); ++i) {
    if (c.lower[static_cast<unsigned char>(text[pos + i])] != kKeyword[i]) return false;
  }
  return true;
}

// The first position at or after `from` that holds byte `b`, for queries whose
// `from` never decreases: a run of text is searched once however many
// candidates ask across it, which keeps every scan linear.
class NextByte {
 public:
  NextByte(std::string_view text, char b) : text_(text), b_(b) {}
  size_t operator()(size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find(b_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char b_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
};

// \bREMOTEID\s*=\s*"([^"]*)"
// A candidate is decided without backtracking: \s* must stop before '=' and
// '"', and [^"]* runs to the first '"' after the opening one.
// Scans text from `from` (text[from - 1], when there, is the byte before) and
// returns where a later scan must resume: with last unset, a candidate that
// the end of text leaves undecided is where the next scan, with more text,
// starts again; with last set the text is all there is.
size_t FindAttrValues(std::string_view text, size_t from, bool last,
                      std::vector<std::string_view>& out) {
  const ByteClasses& c = Classes();
  const size_t n = text.size();
  size_t pos = from;
  while (pos < n) {
    // The next 'R' or 'r'.
    size_t p = pos;
    while (p < n && c.lower[static_cast<unsigned char>(text[p])] != kKeyword[0]) ++p;
    if (p == n) break;
    pos = p + 1;
    if (!last && n - p < kKeyword.size()) return p;
    if (!KeywordAt(c, text, p)) continue;
    // \b: 'R' is a word character, so the one before must not be.
    if (p > 0 && c.word[static_cast<unsigned char>(text[p - 1])]) continue;
    size_t q = p + kKeyword.size();
    while (q < n && c.space[static_cast<unsigned char>(text[q])]) ++q;
    if (q == n && !last) return p;
    if (q == n || text[q] != '=') continue;
    ++q;
    while (q < n && c.space[static_cast<unsigned char>(text[q])]) ++q;
    if (q == n && !last) return p;
    if (q == n || text[q] != '"') continue;
    const size_t open = q + 1;
    const size_t close = text.find('"', open);
    if (close == std::string_view::npos) {
      if (!last) return p;
      // Without a closing quote no later candidate can match either: each
      // would need two quotes after this one.
      break;
    }
    out.push_back(text.substr(open, close - open));
    pos = close + 1;
  }
  return n;
}

// <REMOTEID(?:\s[^>]*)?>([^<]*)</REMOTEID>
// The optional group either is absent ('>' follows the name at once) or runs
// to the first '>'; in both cases the tag ends at the first '>' at or after
// the name's end. The value then runs to the first '<', which must open the
// closing tag. Both searches only move forward as candidates do (NextByte).
// from, last and the result as for FindAttrValues.
size_t FindElemValues(std::string_view text, size_t from, bool last,
                      std::vector<std::string_view>& out) {
  constexpr std::string_view kClose = "</remoteid>";  // compared folded
  const ByteClasses& c = Classes();
  const size_t n = text.size();
  NextByte nextGt(text, '>');
  NextByte nextLt(text, '<');
  size_t pos = from;
  while (pos < n) {
    const size_t p = text.find('<', pos);
    if (p == std::string_view::npos) break;
    pos = p + 1;
    if (!last && n - (p + 1) < kKeyword.size()) return p;
    if (!KeywordAt(c, text, p + 1)) continue;
    const size_t nameEnd = p + 1 + kKeyword.size();
    if (nameEnd == n) {
      if (!last) return p;
      break;
    }
    const auto after = static_cast<unsigned char>(text[nameEnd]);
    if (after != '>' && !c.space[after]) continue;
    const size_t gt = nextGt(nameEnd);
    if (gt == std::string_view::npos) {
      if (!last) return p;
      // No '>' left: no candidate from here on can close its start tag.
      break;
    }
    const size_t valueStart = gt + 1;
    const size_t lt = nextLt(valueStart);
    if (lt == std::string_view::npos) {
      if (!last) return p;
      // No '<' after the start tag: no closing tag can follow, here or later.
      break;
    }
    if (n - lt < kClose.size()) {
      if (!last) return p;
      continue;
    }
    bool closed = true;
    for (size_t i = 0; i < kClose.size() && closed; ++i) {
      closed = c.lower[static_cast<unsigned char>(text[lt + i])] ==
               static_cast<unsigned char>(kClose[i]);
    }
    if (!closed) continue;
    out.push_back(text.substr(valueStart, lt - valueStart));
    pos = lt + kClose.size();
  }
  return n;
}

// The add step shared by both ID lists.
class IDCollector {
 public:
  void Add(std::string_view raw) {
    std::string id = Trim(raw);
    if (id.empty() || !taken_.insert(id).second) return;
    list_.push_back(std::move(id));
  }
  IDList Take() { return std::move(list_); }

 private:
  IDList list_;
  std::unordered_set<std::string> taken_;
};

// Trimmed, non-empty texts without repeats, in order of first appearance,
// kept compactly: a reply's trace can list hundreds of thousands of IDs.
class CompactIDs {
 public:
  void Add(std::string_view raw) {
    const std::string_view id = TrimView(raw);
    if (id.empty()) return;
    if ((entries_.size() + 1) * 2 > table_.size()) Grow();
    size_t slot = std::hash<std::string_view>{}(id) & (table_.size() - 1);
    while (table_[slot] != 0) {
      if (At(table_[slot] - 1) == id) return;
      slot = (slot + 1) & (table_.size() - 1);
    }
    entries_.push_back({arena_.size(), static_cast<uint32_t>(id.size())});
    arena_.append(id);
    table_[slot] = static_cast<uint32_t>(entries_.size());
  }
  size_t size() const { return entries_.size(); }
  std::string_view At(size_t i) const {
    return std::string_view(arena_).substr(entries_[i].first, entries_[i].second);
  }
  void Clear() {
    std::string().swap(arena_);
    std::vector<std::pair<size_t, uint32_t>>().swap(entries_);
    std::vector<uint32_t>().swap(table_);
  }

 private:
  void Grow() {
    std::vector<uint32_t> table(std::max<size_t>(16, table_.size() * 2), 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t slot = std::hash<std::string_view>{}(At(i)) & (table.size() - 1);
      while (table[slot] != 0) slot = (slot + 1) & (table.size() - 1);
      table[slot] = static_cast<uint32_t>(i + 1);
    }
    table_.swap(table);
  }

  std::string arena_;
  std::vector<std::pair<size_t, uint32_t>> entries_;  // where each ID stands in arena_
  std::vector<uint32_t> table_;                       // entry + 1, 0 for none
};

// The trace line, with the IDs from each(fn) (none: the list is absent).
template <typename EachID>
void WriteTraceLine(std::string_view step, bool absent, size_t count, EachID each,
                    std::string_view outcome) {
  std::string ids;
  if (absent) {
    ids.append(texts::kTraceAbsentList);
  } else {
    ids.push_back('[');
    size_t i = 0;
    each([&](std::string_view id) {
      if (i++ > 0) ids.push_back(',');
      AppendJsonString(ids, id);
    });
    (void)count;
    ids.push_back(']');
  }
  const std::string_view trimmed = TrimView(outcome);
  WriteStdout(Format(texts::kTraceLine,
                     {step, ids, trimmed.empty() ? texts::kTraceDefaultOutcome : trimmed}));
}

}  // namespace

RemoteIDPattern::RemoteIDPattern(Form form) : form_(form) { (void)Classes(); }

std::string_view RemoteIDPattern::Source() const {
  return form_ == Form::kAttribute ? kAttrSource : kElemSource;
}

std::vector<std::string_view> RemoteIDPattern::FindAllValues(std::string_view text) const {
  std::vector<std::string_view> out;
  if (form_ == Form::kAttribute) {
    FindAttrValues(text, 0, true, out);
  } else {
    FindElemValues(text, 0, true, out);
  }
  return out;
}

// The text of a reply as it passes, scanned by both patterns; only what a
// match not yet decided may still need is kept. A match still undecided
// after more than the open-item cap (cap_) is given up,
// so that a hostile reply ("<REMOTEID>" and then no '<') keeps no more than
// the cap: its value is not listed, and that pattern's scan goes on with the
// bytes that arrive after the ones held. No value that long is a real ID.
class RemoteIDStream::Scan {
 public:
  explicit Scan(size_t cap) : cap_(cap) {}
  void Feed(std::string_view piece, bool last) {
    text_.append(piece);
    std::vector<std::string_view> found;
    attrFrom_ = FindAttrValues(text_, attrFrom_, last, found);
    for (const std::string_view v : found) attr_.Add(v);
    found.clear();
    elemFrom_ = FindElemValues(text_, elemFrom_, last, found);
    for (const std::string_view v : found) elem_.Add(v);
    if (text_.size() - attrFrom_ > cap_) attrFrom_ = text_.size();
    if (text_.size() - elemFrom_ > cap_) elemFrom_ = text_.size();
    // Keep from the earlier resume point, and the byte before it (for \b).
    const size_t keep = std::min(attrFrom_, elemFrom_);
    const size_t drop = keep > 0 ? keep - 1 : 0;
    text_.erase(0, drop);
    attrFrom_ -= drop;
    elemFrom_ -= drop;
  }
  bool Found() const { return attr_.size() + elem_.size() != 0; }
  void Clear() {
    std::string().swap(text_);
    attr_.Clear();
    elem_.Clear();
  }
  // Every attribute-form value, then every further element-form value.
  CompactIDs Take() {
    CompactIDs ids = std::move(attr_);
    for (size_t i = 0; i < elem_.size(); ++i) ids.Add(elem_.At(i));
    elem_.Clear();
    return ids;
  }

 private:
  size_t cap_;
  std::string text_;
  size_t attrFrom_ = 0;
  size_t elemFrom_ = 0;
  CompactIDs attr_;
  CompactIDs elem_;
};

struct RemoteIDStream::Scans {
  explicit Scans(size_t cap) : raw(cap), clean(cap) {}
  Scan raw;
  Scan clean;
};

RemoteIDStream::RemoteIDStream(size_t openItemBytes) : openItemBytes_(openItemBytes) {}

RemoteIDStream::~RemoteIDStream() = default;

RemoteIDStream::Scans& RemoteIDStream::Scanners() {
  if (!scans_) scans_ = std::make_unique<Scans>(openItemBytes_);
  return *scans_;
}

void RemoteIDStream::Piece(std::string_view utf8) {
  Scans& scans = Scanners();
  cleaned_.clear();
  filter_.Feed(utf8, cleaned_);
  scans.clean.Feed(cleaned_, false);
  // The raw reply counts only when the cleaned one shows no ID at all.
  if (rawNeeded_ && scans.clean.Found()) {
    rawNeeded_ = false;
    scans.raw.Clear();
  }
  if (rawNeeded_) scans.raw.Feed(utf8, false);
}

void RemoteIDStream::Print(std::string_view step, bool callFailed, std::string_view outcome) {
  CompactIDs ids;
  // A failed call has no body to show.
  if (!callFailed) {
    Scans& scans = Scanners();
    cleaned_.clear();
    filter_.Finish(cleaned_);
    scans.clean.Feed(cleaned_, true);
    ids = scans.clean.Take();
    if (ids.size() == 0 && rawNeeded_) {
      scans.raw.Feed({}, true);
      ids = scans.raw.Take();
    }
  }
  WriteTraceLine(
      step, false, ids.size(),
      [&ids](auto&& put) {
        for (size_t i = 0; i < ids.size(); ++i) put(ids.At(i));
      },
      outcome);
}

const RemoteIDPattern& RemoteIDAttrRe() {
  static const RemoteIDPattern pattern(RemoteIDPattern::Form::kAttribute);
  return pattern;
}

const RemoteIDPattern& RemoteIDElemRe() {
  static const RemoteIDPattern pattern(RemoteIDPattern::Form::kElement);
  return pattern;
}

void InitPipelinePatterns() {
  (void)RemoteIDAttrRe();
  (void)RemoteIDElemRe();
}

IDList CollectRemoteIDs(std::string_view body) {
  IDCollector ids;
  for (const std::string_view v : RemoteIDAttrRe().FindAllValues(body)) ids.Add(v);
  for (const std::string_view v : RemoteIDElemRe().FindAllValues(body)) ids.Add(v);
  return ids.Take();
}

IDList RemoteIDsFromVouchers(const std::vector<TallyVoucher>& vouchers) {
  IDCollector ids;
  for (const TallyVoucher& v : vouchers) ids.Add(v.RemoteID);
  return ids.Take();
}

void PrintRemoteIDs(std::string_view step, std::string_view body, std::string_view outcome) {
  IDList ids = CollectRemoteIDs(StripInvalidXMLChars(body));
  if (ids.empty()) ids = CollectRemoteIDs(body);
  PrintRemoteIDList(step, ids, outcome);
}

void PrintRemoteIDList(std::string_view step, const std::optional<IDList>& ids,
                       std::string_view outcome) {
  WriteTraceLine(
      step, !ids.has_value(), ids ? ids->size() : 0,
      [&ids](auto&& put) {
        for (const std::string& id : *ids) put(id);
      },
      outcome);
}

}  // namespace lr
