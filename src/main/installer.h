// Installing and removing the Windows service, its registry value, the port
// reservation and the firewall rules.
#pragma once

#include <string>

namespace lr {

// Installs and starts the service with the given key (used exactly as given).
// Returns false when the installation was refused before the service was
// registered (a network drive, a data folder that could not be trusted or
// secured, an HTTPS setting that is there but cannot be read, a program
// that could not be copied), so that the process can end with a failing
// exit status.
bool InstallService(const std::string& key);

// Stops and removes the service, its registry key and the firewall rules.
void UninstallService();

}  // namespace lr
