#include "main/installer.h"

#include "base/log.h"

namespace lr {

// Placeholders until the installer lands.
void installService(const std::string&) {
  WriteStdout("install is not available in this build yet\n");
}

void uninstallService() { WriteStdout("uninstall is not available in this build yet\n"); }

}  // namespace lr
