#include "config/gateway/verdict.h"

namespace lr {

// Placeholder until the gateway lands.
ResultMap ImportMasters(std::string_view) { return simpleOutput(0, "not connected yet"); }

}  // namespace lr
