// Installing and removing the Windows service, its registry value, the port
// reservation and the firewall rules.
#pragma once

#include <string>

namespace lr {

// Installs and starts the service with the given key (used exactly as given).
void installService(const std::string& key);

// Stops and removes the service, its registry key and the firewall rules.
void uninstallService();

}  // namespace lr
