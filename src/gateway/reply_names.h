// The distinct element and attribute names a reply's decoding has met. expat
// keeps every one for the parser's life; the decoder charges each name's
// bytes once to a budget (ReplyLimits::distinctNameBytes) and refuses a name
// longer than ReplyLimits::nameBytes, so that what expat keeps stays bounded.
//
// Most start tags repeat what a tag of the same place had before (a
// register's vouchers list the same elements in the same order), so a name
// is looked up only when it is neither of the last two names that followed
// the previous element's name (two: a list's last field is followed by the
// list's next item or by what comes after the list), and an attribute's
// name only when it differs from the name at the same place in the last
// start tag with attributes. In Tally's registers that leaves a lookup for
// little more than each distinct name once.
// The lookup's hash is keyed at random per process, so that no reply can be
// written to make it slow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lr {

// A salt for expat's own hash tables, different at each call: the same
// keyed hash of a counter. expat otherwise reads the system's random source
// for every parser.
uint64_t ParserHashSalt();

class ReplyNames {
 public:
  ReplyNames(size_t budgetBytes, size_t longestName);

  enum class Met : uint8_t {
    kWithin,      // known, or new and within the budget
    kTooLong,     // longer than longestName
    kOverBudget,  // new, and its bytes would take the total past the budget
  };

  // The name of the next start tag.
  Met Element(std::string_view name);
  // The name of its attribute at index (0 for the first).
  Met Attribute(size_t index, std::string_view name);

  // The bytes charged so far.
  size_t Spent() const { return spent_; }
  // How many names were looked up in the table (for tests of its cost).
  size_t Lookups() const { return lookups_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    uint32_t offset;  // of the name in names_, after its kind byte
    uint32_t length;
    uint32_t next[2];  // for an element name: the last two that followed it, latest first
  };

  bool Is(uint32_t entry, char kind, std::string_view name) const;
  // The entry of a name, added when new; kNone when it cannot be.
  Met Find(char kind, std::string_view name, uint32_t& entry);
  void Grow();

  const size_t budget_;
  const size_t longest_;
  size_t spent_ = 0;
  size_t lookups_ = 0;
  std::string names_;               // each entry's kind byte and name, back to back
  std::vector<Entry> entries_;      //
  std::vector<uint32_t> slots_;     // open addressing: an entry's index + 1, 0 when free
  uint32_t previous_ = kNone;       // the previous element name's entry
  std::vector<uint32_t> lastAtts_;  // the last start tag's attributes with a name, by index
};

}  // namespace lr
