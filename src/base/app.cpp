#include "base/app.h"

namespace lr {

bool DebugSync = false;

}  // namespace lr
