#include "main/service.h"

namespace lr {

// Placeholder until the service host lands: like the real dispatcher started
// from a console, it refuses.
std::optional<std::string> RunServiceDispatcher() {
  return std::string("the process was not started by a service manager");
}

}  // namespace lr
