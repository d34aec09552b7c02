// The temporary file a plain reply's watch keeps a large body in. Each
// system makes it its own way (posix/, windows/; CMake builds the one for
// the target), so no code here tests which system it is built for.
#pragma once

#include <cstdio>

namespace lr {

// A new temporary file, open for reading and writing, that the system
// removes when it is closed; nullptr when none can be made.
std::FILE* OpenSpillFile();

}  // namespace lr
