/*
 * Opens a temporary file the C library removes on close; null on failure.
 */
#include "gateway/spill_file.h"

namespace lr {

std::FILE* OpenSpillFile() { return std::tmpfile(); }

}  // namespace lr
