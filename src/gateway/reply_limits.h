// The caps on what the reading of one Tally reply may hold at any time, so
// that every reply, however large or hostile, is read in bounded memory.
// A reply within the caps reads exactly as without them; what a reply past
// each cap gets is said beside it.
#pragma once

#include <cstddef>

namespace lr {

struct ReplyLimits {
  // One item still open in the reading: a voucher (its inner XML is kept
  // for the key search), the text of one field, one markup token (a start
  // tag, a comment, a processing instruction) or one construct before the
  // document element. Past it, the decoding fails with kItemTooLarge. The
  // step trace (console debug mode) holds a REMOTEID match still undecided
  // no longer than this either: past it, the match is given up (its value is
  // not listed) and the trace's scan goes on with the bytes that follow.
  size_t openItemBytes = size_t{16} << 20;
  // A plain ("<RESPONSE>") reply's text is given whole up to this many bytes
  // of the body; beyond, the first ones and how many were left out
  // (kPlainReplyCut).
  size_t plainTextBytes = size_t{1} << 20;
  // A line the HTTP reader holds: the reply head, a chunk's size line with
  // its extension, the trailer. Past it, the call fails as a malformed reply.
  size_t httpLineBytes = size_t{1} << 20;
};

// The caps in force on the calling thread.
const ReplyLimits& CurrentReplyLimits();

// A seam for tests: lower caps on the calling thread, so that small replies
// reach them. nullptr restores the defaults.
void SetReplyLimitsForTesting(const ReplyLimits* limits);

}  // namespace lr
