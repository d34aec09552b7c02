#include "base/literal_search.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LR_SEARCH_SSE2 1
#else
#define LR_SEARCH_SSE2 0
#endif

namespace lr {
namespace {

// The hash of the byte pair that ends at p.
uint8_t PairHash(const unsigned char* p) {
  return static_cast<uint8_t>(p[0] - (static_cast<unsigned>(p[-1]) << 3));
}

}  // namespace

LiteralSearch::LiteralSearch(std::string_view needle) : needle_(needle) {
  if (needle_.size() < 2 || needle_.size() > 255) {
    throw std::invalid_argument("a literal search needs 2 to 255 bytes");
  }
  const auto* n = reinterpret_cast<const unsigned char*>(needle_.data());
  const size_t last = needle_.size() - 1;
  for (size_t i = 1; i < last; ++i) end_[PairHash(n + i)] = static_cast<uint8_t>(i);
  // After a window whose last pair matched: the next alignment where that
  // pair, ending earlier in the needle, could stand.
  shiftAfterLast_ = last - end_[PairHash(n + last)];
  end_[PairHash(n + last)] = static_cast<uint8_t>(last);
}

size_t LiteralSearch::Find(std::string_view text) const {
  size_t from = 0;
#if LR_SEARCH_SSE2
  // Sixteen starts at a time: those where the needle's first two bytes and
  // its last one stand are compared whole. In XML few starts have all
  // three ('<', a letter, '>' a tag's length further), and a block without
  // any costs a handful of instructions.
  const size_t m = needle_.size();
  const __m128i first = _mm_set1_epi8(needle_[0]);
  const __m128i second = _mm_set1_epi8(needle_[1]);
  const __m128i last = _mm_set1_epi8(needle_[m - 1]);
  const char* p = text.data();
  for (; from + 16 + m - 1 <= text.size(); from += 16) {
    const auto load = [p](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    };
    const __m128i hits = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(load(from), first), _mm_cmpeq_epi8(load(from + 1), second)),
        _mm_cmpeq_epi8(load(from + m - 1), last));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits)); bits != 0; bits &= bits - 1) {
      const size_t at = from + static_cast<size_t>(std::countr_zero(bits));
      if (std::memcmp(p + at, needle_.data(), m) == 0) return at;
    }
  }
#endif
  const size_t rest = FindShifting(text.substr(from));
  return rest == std::string_view::npos ? rest : from + rest;
}

size_t LiteralSearch::FindShifting(std::string_view text) const {
  const size_t m = needle_.size();
  if (text.size() < m) return std::string_view::npos;
  const size_t last = m - 1;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const lastStart = begin + (text.size() - m);
  // at: the window's start. The pair ending at the window's end decides the
  // shift: one the needle never ends moves the window past it whole; one it
  // ends at position i lines that position up with it.
  const unsigned char* at = begin;
  while (at <= lastStart) {
    size_t i;
    do {
      at += last;  // now the window's end
      i = end_[PairHash(at)];
    } while (i == 0 && at <= lastStart);
    at -= i;  // back to a start that puts needle position i there
    if (i < last) continue;
    if (std::memcmp(at, needle_.data(), m) == 0) return static_cast<size_t>(at - begin);
    at += shiftAfterLast_;
  }
  return std::string_view::npos;
}

}  // namespace lr
