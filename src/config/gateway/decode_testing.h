// A seam for tests of the decoder's fault containment. Not for production use.
#pragma once

#include <cstddef>
#include <string_view>

namespace lr {

// Runs at the start of every element the decoder reads into a record, with
// the element's local name, on the calling thread only. A test sets a probe
// that throws to raise a fault in the middle of a decode; nullptr turns it off.
using DecodeProbe = void (*)(std::string_view localName);
void setDecodeProbeForTesting(DecodeProbe probe);

// Makes the decoder on the calling thread read its input in pieces of
// pieceBytes, cleaned through a buffer of stagingBytes, so that tests reach
// the joins between pieces with small inputs. 0 and 0 restore the defaults.
void setDecodePiecesForTesting(size_t pieceBytes, size_t stagingBytes);

}  // namespace lr
