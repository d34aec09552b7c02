// The cleaning that makes Tally's replies acceptable to a strict XML reader.
//
// EscapeXML deletes the numeric character references first and filters the
// characters of what is left afterwards: deleting a reference can join the
// bytes on either side of it into one character (a lead byte before it, a
// continuation byte after it), which the filter must then see whole. The
// text without its references reaches the filter through a small buffer,
// cut only between characters, so the reply is not copied whole twice. A
// reply without any reference is filtered straight away.
#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/unicode.h"
#include "gateway/reply_clean.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LR_CLEAN_SSE2 1
#else
#define LR_CLEAN_SSE2 0
#endif

namespace lr {
namespace {

bool IsXmlChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of a match of "&#x?[0-9a-fA-F]+;" at s[i] with at most
// kMaxReferenceDigits digits, or 0. Only a lower-case x marks a hexadecimal
// reference; "x" is no hex digit, so the optional x never has to give way.
size_t NumericReferenceAt(std::string_view s, size_t i) {
  size_t j = i;
  if (j + 1 >= s.size() || s[j] != '&' || s[j + 1] != '#') return 0;
  j += 2;
  if (j < s.size() && s[j] == 'x') ++j;
  const size_t digits = j;
  const size_t stop = std::min(s.size(), digits + kMaxReferenceDigits + 1);
  while (j < stop && IsHexDigit(s[j])) ++j;
  if (j == digits || j - digits > kMaxReferenceDigits || j >= s.size() || s[j] != ';') return 0;
  return j + 1 - i;
}

// An ASCII byte that passes unchanged and needs no further look.
bool IsPlainAscii(unsigned char c) {
  if (c >= 0x80) return false;
  return c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

// The length of the UTF-8 sequence at s[i] (a byte past 0x7F) when it is
// well formed and its character one XML allows; 0 for any other, which the
// careful path below decides. Names and amounts in Tally's replies are full
// of such characters, and each would otherwise end a run.
size_t AllowedSequenceAt(std::string_view s, size_t i) {
  const size_t left = s.size() - i;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto tail = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;                    // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;                   // a surrogate
    if (c == 0xEF && at(1) == 0xBF && at(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The end of the run from s[i] that passes the cleaning unchanged: plain
// ASCII and well-formed characters XML allows. Sixteen bytes at a time
// where the processor has SSE2 (every x86-64 does): most of a reply is such
// runs, and a byte at a time costs more than the rest of the cleaning.
size_t PassingRunEnd(std::string_view s, size_t i) {
  const char* p = s.data();
#if LR_CLEAN_SSE2
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i lf = _mm_set1_epi8(0x0A);
  const __m128i cr = _mm_set1_epi8(0x0D);
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, one past 0x7F is below 0x20 too: marked
    // with the control bytes, all but tab, line feed and carriage return.
    const __m128i low = _mm_cmplt_epi8(v, space);
    const __m128i kept = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                      _mm_cmpeq_epi8(v, cr));
    const auto marked = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(kept, low)));
    if (marked == 0) {
      i += 16;
      continue;
    }
    // The marked bytes are judged one character at a time; the run ends
    // only at one that does not pass.
    const size_t end = i + 16;
    size_t j = i + static_cast<size_t>(std::countr_zero(marked));
    while (true) {
      if (static_cast<unsigned char>(p[j]) < 0x80) return j;
      const size_t len = AllowedSequenceAt(s, j);
      if (len == 0) return j;
      j += len;
      if (j >= end) break;
      const unsigned rest = marked & (~0u << (j - i));
      if (rest == 0) {
        j = end;
        break;
      }
      j = i + static_cast<size_t>(std::countr_zero(rest));
    }
    i = j;
  }
#endif
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (!IsPlainAscii(c)) return i;
      ++i;
      continue;
    }
    const size_t len = AllowedSequenceAt(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// Appends to out the characters of in that XML allows, an invalid UTF-8
// byte as U+FFFD. What passes unchanged is appended in runs as long as
// possible.
void AppendClean(std::string_view in, std::string& out) {
  size_t from = 0;  // the start of the run not yet appended
  size_t i = 0;
  while (true) {
    i = PassingRunEnd(in, i);
    if (i >= in.size()) break;
    out.append(in.data() + from, i - from);
    if (static_cast<unsigned char>(in[i]) < 0x80) {  // a control character XML does not allow
      from = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(in, i);
    if (IsXmlChar(r.cp)) {
      if (r.cp == kReplacementChar && r.len == 1) {
        AppendUtf8(out, kReplacementChar);
      } else {
        out.append(in.data() + i, r.len);
      }
    }
    i += r.len;
    from = i;
  }
  out.append(in.data() + from, in.size() - from);
}

}  // namespace

XmlCleaner::XmlCleaner(std::string_view input, size_t stagingBytes)
    : in_(input), staging_(std::max<size_t>(stagingBytes, 1)) {
  nextRef_ = in_.find("&#");
  joined_.reserve(std::min(staging_, in_.size()) + 4);
}

void XmlCleaner::Flush(std::string& out, bool last) {
  const size_t cut = last ? joined_.size() : Utf8CharacterCut(joined_);
  AppendClean(std::string_view(joined_).substr(0, cut), out);
  joined_.erase(0, cut);
}

bool XmlCleaner::Next(std::string& out, size_t budget) {
  const size_t start = out.size();
  while (from_ < in_.size() && out.size() - start < budget) {
    // The text up to the next reference, or to the end.
    size_t end = in_.size();
    size_t skip = 0;
    for (; nextRef_ != std::string_view::npos; nextRef_ = in_.find("&#", nextRef_ + 1)) {
      if (const size_t n = NumericReferenceAt(in_, nextRef_); n != 0) {
        end = nextRef_;
        skip = n;
        break;
      }
    }
    // At most a staging buffer's worth at a time, so that the budget holds;
    // at least a byte, to complete a character held back by the last cut.
    const size_t room = joined_.size() < staging_ ? staging_ - joined_.size() : 1;
    const size_t take = std::min(end - from_, room);
    joined_.append(in_.substr(from_, take));
    from_ += take;
    if (from_ == end && skip != 0) {
      from_ += skip;
      nextRef_ = in_.find("&#", from_);
    }
    if (joined_.size() >= staging_) Flush(out, false);
  }
  if (from_ < in_.size()) return true;
  Flush(out, true);
  return false;
}

void XmlCharFilter::Feed(std::string_view in, std::string& out) {
  // A held character is completed a few bytes at a time, so that a piece is
  // never copied whole to join it.
  while (!held_.empty() && !in.empty()) {
    const size_t take = std::min<size_t>(in.size(), 3);
    held_.append(in.substr(0, take));
    in.remove_prefix(take);
    const size_t cut = Utf8CharacterCut(held_);
    AppendClean(std::string_view(held_).substr(0, cut), out);
    held_.erase(0, cut);
  }
  if (in.empty()) return;
  const size_t end = Utf8CharacterCut(in);
  AppendClean(in.substr(0, end), out);
  held_.assign(in.substr(end));
}

void XmlCharFilter::Finish(std::string& out) {
  AppendClean(held_, out);
  held_.clear();
}

namespace {

// Whether a '&' at s[i] may still begin a reference when more text follows:
// every byte after it up to the end fits "&#x?[0-9a-fA-F]*" with no more
// digits than a reference may have. A longer run is decided at once.
bool MayBeReferenceStart(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j == s.size()) return true;
  if (s[j] != '#') return false;
  ++j;
  if (j < s.size() && s[j] == 'x') ++j;
  const size_t digits = j;
  while (j < s.size() && IsHexDigit(s[j]) && j - digits < kMaxReferenceDigits) ++j;
  return j == s.size();
}

}  // namespace

void StreamCleaner::Take(std::string_view in, bool last, std::string& out) {
  // Only "&#" can start a reference: the text runs on past any other '&'
  // (there are many, "&amp;" and its kind) and is filtered in long stretches.
  size_t from = 0;
  size_t search = 0;
  while (true) {
    const size_t amp = in.find("&#", search);
    if (amp == std::string_view::npos) break;
    if (const size_t n = NumericReferenceAt(in, amp); n != 0) {
      filter_.Feed(in.substr(from, amp - from), out);
      from = search = amp + n;
      continue;
    }
    if (!last && MayBeReferenceStart(in, amp)) {
      filter_.Feed(in.substr(from, amp - from), out);
      held_.assign(in.substr(amp));
      return;
    }
    search = amp + 1;
  }
  // A '&' at the very end may be followed by "#" in the next piece.
  if (!last && from < in.size() && in.back() == '&') {
    filter_.Feed(in.substr(from, in.size() - 1 - from), out);
    held_.assign(1, '&');
    return;
  }
  filter_.Feed(in.substr(from), out);
}

void StreamCleaner::Feed(std::string_view in, std::string& out) {
  // A held reference is decided with a few more bytes at a time, so that a
  // piece is never copied whole to join it.
  while (!held_.empty() && !in.empty()) {
    std::string joined;
    joined.swap(held_);
    const size_t take = std::min<size_t>(in.size(), 32);
    joined.append(in.substr(0, take));
    in.remove_prefix(take);
    Take(joined, false, out);
  }
  if (!in.empty()) Take(in, false, out);
}

void StreamCleaner::Finish(std::string& out) {
  std::string rest;
  rest.swap(held_);
  Take(rest, true, out);
  filter_.Finish(out);
}

std::string EscapeXML(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  XmlCleaner cleaner(input);
  while (cleaner.Next(out, input.size())) {
  }
  return out;
}

std::string StripInvalidXMLChars(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  AppendClean(input, out);
  return out;
}

}  // namespace lr
