#include "base/app.h"

namespace lr {

std::string AppAuthKey;
bool DebugSync = false;

}  // namespace lr
