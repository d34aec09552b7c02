// The sync step trace: one line per sync step on standard output, naming the
// REMOTEIDs visible at that point. Only a run whose options turn the trace
// on (console mode) calls these.
//
// Nothing here can fail or change a sync: every operation returns normally,
// and a failed write is ignored. Safe to call from many threads at once; each
// line is written whole with a single write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"

namespace lr {

// Trimmed, non-empty texts without repeats, in order of first appearance.
using IDList = std::vector<std::string>;

// One of the two REMOTEID patterns. Each is a dedicated scanner, linear in the
// length of the text searched (replies can be very large), that finds exactly
// what its regular expression `source` finds:
//   \s   one of space, tab, line feed, form feed, carriage return;
//   \b   an ASCII word boundary (letters, digits, underscore);
//   (?i) ASCII case-insensitive, which is exact for the word REMOTEID since
//        none of its letters has a non-ASCII case partner.
// Built on first use (function-local statics, safe from many threads) and
// only read afterwards.
class RemoteIDPattern {
 public:
  enum class Form { kAttribute, kElement };
  explicit RemoteIDPattern(Form form);

  std::string_view Source() const;

  // Capture group 1 of every non-overlapping match, left to right; each
  // search resumes where the previous match ended. The views point into text.
  std::vector<std::string_view> FindAllValues(std::string_view text) const;

 private:
  Form form_;
};

// "(?i)\bREMOTEID\s*=\s*\"([^\"]*)\""
const RemoteIDPattern& RemoteIDAttrRe();
// "(?i)<REMOTEID(?:\s[^>]*)?>([^<]*)</REMOTEID>"
const RemoteIDPattern& RemoteIDElemRe();

// Builds the two REMOTEID patterns ahead of their first use, for a program
// that wants the cost out of what it times; idempotent. Nothing needs it.
void InitPipelinePatterns();

// The REMOTEID values written in body: every attribute-form value, then every
// further element-form value; trimmed, blanks and repeats dropped.
IDList CollectRemoteIDs(std::string_view body);

// The REMOTEIDs of a reply as PrintRemoteIDs finds them, collected while
// the reply passes (a ReplyReader's observer, attached by a step only while
// the trace is on). Keeps the IDs, not the reply: a match still undecided
// after openItemBytes is given up (ReplyLimits::openItemBytes).
class RemoteIDStream : public ReplySink {
 public:
  explicit RemoteIDStream(size_t openItemBytes = kDefaultReplyLimits.openItemBytes);
  ~RemoteIDStream() override;
  void Piece(std::string_view utf8) override;
  // At the reply's end: the line PrintRemoteIDs would print for the reply
  // (no IDs for a failed call, which has no body).
  void Print(std::string_view step, bool callFailed, std::string_view outcome);

 private:
  class Scan;
  // The reply as it is, and without the characters XML does not allow;
  // made with the reply's first piece, as a failed call has none.
  struct Scans;
  Scans& Scanners();
  size_t openItemBytes_;
  bool rawNeeded_ = true;
  std::unique_ptr<Scans> scans_;
  XmlCharFilter filter_;
  std::string cleaned_;
};

// The trimmed REMOTEIDs of the vouchers, blanks and repeats dropped.
IDList RemoteIDsFromVouchers(const std::vector<TallyVoucher>& vouchers);

// Prints the trace line for step with the REMOTEIDs found in a raw reply: the
// reply cleaned of characters XML does not allow is searched first, the raw
// bytes only when that finds none.
void PrintRemoteIDs(std::string_view step, std::string_view body, std::string_view outcome);

// Prints "[debug] <step> remote_ids=<ids> outcome=<outcome>\n": ids as compact
// JSON (null when absent), the outcome trimmed ("ok" when blank).
void PrintRemoteIDList(std::string_view step, const std::optional<IDList>& ids,
                       std::string_view outcome);

}  // namespace lr
