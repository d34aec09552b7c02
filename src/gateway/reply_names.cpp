/*
 * Charges each distinct element and attribute name once against a byte budget and answers repeats
 * from memory. Element tries the two names last seen after the previous element, Attribute the
 * name last seen at that index; both fall back to Find, which hashes the name with the per-process
 * key and adds it if it fits. The names lie in one string, and entries and slots refer to it by
 * offset and index, so they stay valid when it grows. A refused name changes nothing but the
 * lookup count.
 */
#include "gateway/reply_names.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

namespace lr {

namespace {

// Hashed and stored ahead of the name, so an element and an attribute of the same name are two
// entries, each charged.
constexpr char kElement = 'E';
constexpr char kAttribute = 'A';
constexpr char kSalt = 'S';

struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

// Drawn once per process. The clock and an address are mixed in, for a
// library whose random_device is weak.
const HashKey& Key() {
  static const HashKey key = [] {
    std::random_device rd;
    const auto now =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto here = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&rd));
    const uint64_t a = (uint64_t{rd()} << 32) ^ rd();
    const uint64_t b = (uint64_t{rd()} << 32) ^ rd();
    return HashKey{a ^ now, b ^ (here * 0x9E3779B97F4A7C15ULL)};
  }();
  return key;
}

constexpr uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of the kind byte and the name.
uint64_t Hash(char kind, std::string_view name) {
  const HashKey& key = Key();
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  auto block = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  const size_t length = name.size() + 1;
  // The kind byte first, then the name, little-endian blocks of 8.
  uint64_t m = static_cast<unsigned char>(kind);
  int filled = 1;
  for (const char c : name) {
    m |= uint64_t{static_cast<unsigned char>(c)} << (8 * filled);
    if (++filled == 8) {
      block(m);
      m = 0;
      filled = 0;
    }
  }
  // filled is at most 7 here, so the top byte is free for the length. With the kind byte counted,
  // a 7-byte name fills one whole block and leaves this one holding only the length, 8.
  block(m | (uint64_t{length & 0xFF} << 56));
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

uint64_t ParserHashSalt() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough: each call needs only a number of its own.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  const uint64_t salt = Hash(kSalt, std::string_view(bytes, sizeof bytes));
  return salt != 0 ? salt : 1;  // expat takes 0 to mean none was set
}

ReplyNames::ReplyNames(size_t budgetBytes, size_t longestName)
    : budget_(budgetBytes), longest_(longestName) {}

bool ReplyNames::Is(uint32_t entry, char kind, std::string_view name) const {
  const Entry& e = entries_[entry];
  return e.length == name.size() && names_[e.offset - 1] == kind &&
         std::memcmp(names_.data() + e.offset, name.data(), name.size()) == 0;
}

ReplyNames::Met ReplyNames::Element(std::string_view name) {
  if (previous_ != kNone) {
    uint32_t* next = entries_[previous_].next;
    if (next[0] != kNone && Is(next[0], kElement, name)) {
      previous_ = next[0];
      return Met::kWithin;
    }
    if (next[1] != kNone && Is(next[1], kElement, name)) {
      std::swap(next[0], next[1]);
      previous_ = next[0];
      return Met::kWithin;
    }
  }
  uint32_t entry = kNone;
  const Met met = Find(kElement, name, entry);
  if (met != Met::kWithin) return met;
  if (previous_ != kNone) {
    // Fetched again, since Find may have added an entry and moved the array.
    uint32_t* next = entries_[previous_].next;
    next[1] = next[0];
    next[0] = entry;
  }
  previous_ = entry;
  return met;
}

ReplyNames::Met ReplyNames::Attribute(size_t index, std::string_view name) {
  if (index < lastAtts_.size() && Is(lastAtts_[index], kAttribute, name)) return Met::kWithin;
  uint32_t entry = kNone;
  const Met met = Find(kAttribute, name, entry);
  if (met != Met::kWithin) return met;
  // Fills any gap with this entry too, so that every index stored is a real one and Is can read
  // it.
  if (index >= lastAtts_.size()) lastAtts_.resize(index + 1, entry);
  lastAtts_[index] = entry;
  return met;
}

ReplyNames::Met ReplyNames::Find(char kind, std::string_view name, uint32_t& entry) {
  ++lookups_;
  if (name.size() > longest_) return Met::kTooLong;
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(kind, name) & mask; slots_[i] != 0; i = (i + 1) & mask) {
      if (Is(slots_[i] - 1, kind, name)) {
        entry = slots_[i] - 1;
        return Met::kWithin;
      }
    }
  }
  // spent_ never passes budget_, so the difference cannot wrap. With 10 budgeted and 8 spent, a
  // new name of 3 bytes is refused and one of 2 accepted.
  if (name.size() > budget_ - spent_) return Met::kOverBudget;
  // At most half the slots in use, so that a probe ends soon.
  if (2 * (entries_.size() + 1) > slots_.size()) Grow();
  names_.push_back(kind);
  entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back(
      {static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), {kNone, kNone}});
  names_.append(name);
  spent_ += name.size();
  const size_t mask = slots_.size() - 1;
  size_t i = Hash(kind, name) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = entry + 1;
  return Met::kWithin;
}

void ReplyNames::Grow() {
  // The size stays a power of two, as the mask requires. 64 slots serve 32 names; the 33rd doubles
  // them.
  std::vector<uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t e = 0; e < entries_.size(); ++e) {
    const std::string_view name(names_.data() + entries_[e].offset, entries_[e].length);
    // A slot's place depends on the mask, so each name is hashed again; the entries are distinct,
    // so none is compared.
    size_t i = Hash(names_[entries_[e].offset - 1], name) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = e + 1;
  }
  slots_.swap(slots);
}

}  // namespace lr
