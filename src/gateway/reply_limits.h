// The caps on what the reading of one Tally reply may hold at any time, so
// that every reply, however large or hostile, is read in bounded memory.
// A reply within the caps reads exactly as without them; what a reply past
// each cap gets is said beside it.
#pragma once

#include <cstddef>

namespace lr {

struct ReplyLimits {
  // One item still open in the reading: a voucher (its inner XML is kept
  // for the key search), the text of one field or one construct before the
  // document element. Past it, the decoding fails with kItemTooLarge. The
  // step trace (console debug mode) holds a REMOTEID match still undecided
  // no longer than this either: past it, the match is given up (its value is
  // not listed) and the trace's scan goes on with the bytes that follow.
  size_t openItemBytes = size_t{16} << 20;
  // One markup token, which expat holds whole until its end: a start tag
  // with its attributes, a comment, a processing instruction, a reference.
  // Past it, the decoding fails with kItemTooLarge naming kItemMarkup.
  // expat takes a whole start tag, with a new entry for each of its
  // attribute names, before the decoder sees any of them: some 12 bytes of
  // its own for every byte of such a tag. 1 MiB keeps that near 12 MB, and
  // is a thousand times the longest start tag Tally writes.
  size_t markupTokenBytes = size_t{1} << 20;
  // expat keeps an entry for every element still open, and for the
  // parser's life one for every distinct element name and every distinct
  // attribute name it has met; these three bound what it keeps. Tally's
  // registers nest about 10 deep and use some 1,100 distinct names of 19 KB
  // together at most (custom fields' names included), none longer than 33
  // bytes; the caps leave a wide margin over that and keep what expat and
  // the decoder hold for them within some 30 MB.
  // Elements open at once, the document element included. Past it, the
  // decoding fails with kTooDeep. 256 is over 20 times the deepest register
  // seen; expat's entry for an open element is about 150 bytes plus twice
  // its name.
  size_t nestingDepth = 256;
  // The bytes of the distinct element names and the distinct attribute names
  // together, each name counted once (the same name as element and as
  // attribute twice). Past it, the decoding fails with kTooManyNames. 1 MiB
  // is over 50 times what the richest register seen uses; expat keeps about
  // 70 bytes per name beside the name itself.
  size_t distinctNameBytes = size_t{1} << 20;
  // One element or attribute name. Past it, the decoding fails with
  // kItemTooLarge naming kItemName. It bounds what the open elements' names
  // take (at most nestingDepth of them): 4 KiB is over 100 times Tally's
  // longest.
  size_t nameBytes = size_t{4} << 10;
  // A plain ("<RESPONSE>") reply's text is given whole up to this many bytes
  // of the body; beyond, the first ones and how many were left out
  // (kPlainReplyCut).
  size_t plainTextBytes = size_t{1} << 20;
  // A line the HTTP reader holds: the reply head, a chunk's size line with
  // its extension, the trailer. Past it, the call fails as a malformed reply.
  size_t httpLineBytes = size_t{1} << 20;
};

// The caps every reading in production uses; entry points that read a reply
// take them as their default.
inline constexpr ReplyLimits kDefaultReplyLimits{};

}  // namespace lr
