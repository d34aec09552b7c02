#include "platform/install_location.h"
#include "platform/process.h"

namespace lr::platform {

// The stand-in's programs never sit on a network drive: the tests run them
// from the build folder.
bool RunsFromNetworkDrive() { return false; }

InstalledProgram InstallProgramCopy() { return {ExecutablePath(), std::nullopt}; }

}  // namespace lr::platform
