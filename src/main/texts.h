// Every fixed text of the entry, the service host, the settings and the
// installer, and the relay's port. The server's own texts are in
// server/texts.h; the server is given the port (ServerOptions::port).
#pragma once

#include <cstddef>
#include <string_view>

namespace lr::texts {

// The relay's one port: the server listens on it, the installer reserves it
// and opens the firewall to it alone. Every text that shows it is built from
// this or checked against it below (TextShowsNumber).
inline constexpr unsigned short kListenPort = 14999;

// Whether text holds number in decimal right after lead, with no further
// digit after it: for the checks that a text written out whole shows the
// port it names.
constexpr bool TextShowsNumber(std::string_view text, std::string_view lead, unsigned number) {
  char digits[10] = {};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (std::size_t at = text.find(lead); at != std::string_view::npos;
       at = text.find(lead, at + 1)) {
    std::size_t i = at + lead.size();
    std::size_t d = count;
    while (d > 0 && i < text.size() && text[i] == digits[d - 1]) {
      ++i;
      --d;
    }
    if (d == 0 && (i == text.size() || text[i] < '0' || text[i] > '9')) return true;
  }
  return false;
}

inline constexpr std::string_view kKeyRequired = "auth key is required: app \"KEY\" debug";
inline constexpr std::string_view kConsoleMode =
    "Running in console debug mode (sync step logs enabled)";
inline constexpr std::string_view kFailedToStartService = "Failed to start service: %s";

inline constexpr std::string_view kInstallWord = "install";
inline constexpr std::string_view kUninstallWord = "uninstall";
inline constexpr std::string_view kDebugWord = "debug";

// The service host and the installer.
inline constexpr std::string_view kServiceName = "LedgerRelay";
inline constexpr std::string_view kServiceKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";  // under HKEY_LOCAL_MACHINE
inline constexpr std::string_view kServiceKeyForReg =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
inline constexpr std::string_view kKeyValueName = "LEDGER_RELAY_KEY";
inline constexpr std::string_view kOpenKeyFailed = "failed to open registry key: %s";
inline constexpr std::string_view kGetValueFailed = "failed to get registry value: %s";
inline constexpr std::string_view kUnexpectedValueType = "unexpected key value type";
inline constexpr std::string_view kShutdownFailed = "HTTP server shutdown: %s";
inline constexpr std::string_view kUnknownServiceFault = "service handler: unknown exception";

// HTTPS (opt-in): the values under the service's key and the texts that
// name them.
inline constexpr std::string_view kTlsCertValue = "TLS_CERT_FILE";
inline constexpr std::string_view kTlsKeyValue = "TLS_KEY_FILE";
inline constexpr std::string_view kTlsOnlyValue = "TLS_ONLY";
inline constexpr std::string_view kTlsValueFault = "%s: failed to get registry value: %s";
inline constexpr std::string_view kTlsSetWithout = "%s is set but %s is not";
inline constexpr std::string_view kTlsOnlyNotZeroOrOne = "TLS_ONLY must be 0 or 1, not %s";
inline constexpr std::string_view kTlsOnlyWithoutFiles =
    "TLS_ONLY is 1 but TLS_CERT_FILE and TLS_KEY_FILE are not set";
// A file the setting names that cannot serve: "<value> \"<path>\": <reason>".
inline constexpr std::string_view kTlsFileFault = "%s \"%s\": %s";
inline constexpr std::string_view kTlsNoCertificate = "no certificate in the file";
inline constexpr std::string_view kTlsExpiredSince = "%s \"%s\": %s, since %s";
inline constexpr std::string_view kTlsKeyMismatch =
    "%s \"%s\" does not match the certificate of %s \"%s\": %s";
inline constexpr std::string_view kTlsSetupFailed = "TLS setup: %s";
// A console run that cannot read the HTTPS values (often a console without
// the rights to the service's key): the reason, then the relay serves on.
inline constexpr std::string_view kTlsUnreadablePlain =
    "Serving plain HTTP only: the HTTPS settings cannot be read (%s)";
// OpenSSL's first queued fault: "<library>: <reason>".
inline constexpr std::string_view kTlsLibraryReason = "%s: %s";
inline constexpr std::string_view kTlsUnknownError = "unknown error";

inline constexpr std::string_view kScStop = "sc stop LedgerRelay";
inline constexpr std::string_view kScDelete = "sc delete LedgerRelay";
inline constexpr std::string_view kScStart = "sc start LedgerRelay";
inline constexpr std::string_view kScFailure =
    "sc failure LedgerRelay reset= 0 actions= restart/15000/restart/30000/restart/60000//1000";
// sc create LedgerRelay binPath= "<path>" start= auto obj= LocalSystem, as
// separate arguments, each a template filled with the program's path.
inline constexpr std::string_view kScCreate[] = {
    "create", "LedgerRelay", "binPath=", "\"%s\"", "start=", "auto", "obj=", "LocalSystem"};
inline constexpr std::string_view kRunningMarker = "RUNNING";
// The process name, as the content of a single-quoted PowerShell string, and
// the installer's own process id.
inline constexpr std::string_view kStopOthersCommand =
    "Get-Process -Name '%s' -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne %s } | "
    "Stop-Process -Force -ErrorAction SilentlyContinue";

inline constexpr std::string_view kStopServiceFailed = "Failed to stop service: %s\n";
inline constexpr std::string_view kDeleteServiceFailed = "Failed to delete service: %s\n";
inline constexpr std::string_view kInstallServiceFailed = "Failed to install service: %s\n";
inline constexpr std::string_view kRecoveryFailed = "Failed to set recovery options: %s\n";
inline constexpr std::string_view kServiceStartFailed = "Failed to start service: %s\n";
inline constexpr std::string_view kInstalled = "Service installed successfully";

// The installer's refusals, its copy into the install folder, the event
// source, and its proof that the service answers.
inline constexpr std::string_view kNetworkDriveRefused =
    "Refusing to install from a network drive: the service could not start from there. Copy "
    "ledger-relay.exe to a local disk and run the install again.\n";
inline constexpr std::string_view kCopyFailed = "Failed to copy the program to %s: %s\n";
inline constexpr std::string_view kEventSourceFailed = "Failed to register the event source: %s";
inline constexpr std::string_view kProofBody = "null";
inline constexpr std::string_view kProofReply =
    "{\"error\":\"voucher_number is required\",\"status\":0}";
inline constexpr std::string_view kProofAnswers = "The service answers on port 14999.\n";
static_assert(TextShowsNumber(kProofAnswers, "on port ", kListenPort));
inline constexpr std::string_view kProofNoAnswer =
    "The service does not answer on port 14999 (state %s, Win32 exit code %s). See Event Viewer "
    "(Windows Logs > Application, source LedgerRelay) and "
    "C:\\ProgramData\\LedgerRelay\\logs\\requests.log.\n";
static_assert(TextShowsNumber(kProofNoAnswer, "on port ", kListenPort));
inline constexpr std::string_view kProofNoAnswerStateUnknown =
    "The service does not answer on port 14999 (state unknown: %s). See Event Viewer (Windows "
    "Logs > Application, source LedgerRelay) and "
    "C:\\ProgramData\\LedgerRelay\\logs\\requests.log.\n";
static_assert(TextShowsNumber(kProofNoAnswerStateUnknown, "on port ", kListenPort));
struct ServiceStateName {
  unsigned state;
  std::string_view name;
};
// As "sc query" names them.
inline constexpr ServiceStateName kServiceStateNames[] = {
    {1, "STOPPED"},          {2, "START_PENDING"}, {3, "STOP_PENDING"}, {4, "RUNNING"},
    {5, "CONTINUE_PENDING"}, {6, "PAUSE_PENDING"}, {7, "PAUSED"},
};
inline constexpr std::string_view kUninstalled = "Service uninstalled successfully";

// The port reservation and the firewall rules.
inline constexpr std::string_view kReservePortFailed = "Failed to reserve port %s\nError: %s\n";
inline constexpr std::string_view kDeleteRuleFailed = "Error deleting rule %s: %s\n";
inline constexpr std::string_view kRuleDeleted = "Deleted existing rule: %s\n";
inline constexpr std::string_view kAddRuleFailed = "Error adding rule %s: %s\n";
inline constexpr std::string_view kRuleAdded = "Added rule: %s\n";

// The tools and their fixed arguments.
inline constexpr std::string_view kCmd = "cmd";
inline constexpr std::string_view kCmdRun = "/C";
inline constexpr std::string_view kSc = "sc";
inline constexpr std::string_view kScQuery = "query";
inline constexpr std::string_view kReg = "reg";
inline constexpr std::string_view kRegDelete = "delete";
inline constexpr std::string_view kRegForce = "/f";
inline constexpr std::string_view kPowerShell = "powershell";
inline constexpr std::string_view kPowerShellNoProfile = "-NoProfile";
inline constexpr std::string_view kPowerShellCommand = "-Command";
inline constexpr std::string_view kNetsh = "netsh";

inline constexpr unsigned kReservedPort = kListenPort;
// netsh int ipv4 <delete|add> excludedportrange protocol=tcp startport=14999
// numberofports=1, each argument a template filled with the verb and the port.
inline constexpr std::string_view kPortRangeDelete = "delete";
inline constexpr std::string_view kPortRangeAdd = "add";
inline constexpr std::string_view kPortRangeArgs[] = {
    "int", "ipv4", "%s", "excludedportrange", "protocol=tcp", "startport=%s", "numberofports=1"};

// netsh advfirewall firewall <show|delete|add> rule name=<name>, and for an
// addition dir=in action=<action> protocol=<protocol> localport=<ports>.
inline constexpr std::string_view kRuleShow = "show";
inline constexpr std::string_view kRuleDelete = "delete";
inline constexpr std::string_view kRuleAdd = "add";
inline constexpr std::string_view kRuleArgs[] = {"advfirewall", "firewall", "%s", "rule",
                                                 "name=%s"};
inline constexpr std::string_view kRuleAddArgs[] = {"dir=in", "action=%s", "protocol=%s",
                                                    "localport=%s"};

struct FirewallRule {
  std::string_view name, action, protocol, ports;
};
// Added in this order on installation, deleted in this order on removal.
inline constexpr FirewallRule kFirewallRules[] = {
    {"TORV Block TCP 1-14998", "block", "TCP", "1-14998"},
    {"TORV Block TCP 15000-65535", "block", "TCP", "15000-65535"},
    {"TORV Block UDP 1-14998", "block", "UDP", "1-14998"},
    {"TORV Block UDP 15000-65535", "block", "UDP", "15000-65535"},
    {"TORV Allow TCP 14999", "allow", "TCP", "14999"},
    {"TORV Allow UDP 14999", "allow", "UDP", "14999"},
};
// Every port but kListenPort blocked, kListenPort allowed: each rule's ports
// (and its name, which ends with them) hold the port's neighbours or the
// port itself.
constexpr bool IsNumber(std::string_view text, unsigned number) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == number;
}
constexpr bool FirewallRulesFitThePort() {
  for (const FirewallRule& rule : kFirewallRules) {
    if (!rule.name.ends_with(rule.ports)) return false;
    const std::size_t dash = rule.ports.find('-');
    const std::string_view from = rule.ports.substr(0, dash);
    const std::string_view to = dash == std::string_view::npos ? "" : rule.ports.substr(dash + 1);
    const bool below = from == "1" && IsNumber(to, kListenPort - 1u);
    const bool above = IsNumber(from, kListenPort + 1u) && to == "65535";
    const bool port = dash == std::string_view::npos && IsNumber(from, kListenPort);
    if (rule.action == "block" ? !(below || above) : !port) return false;
  }
  return true;
}
static_assert(FirewallRulesFitThePort());

// The request log (service mode): its file names, and the comment line that
// opens each file, after a UTF-8 byte order mark so that every Notepad reads
// the file as UTF-8.
inline constexpr std::string_view kRequestLogName = "requests.log";
inline constexpr std::string_view kRequestLogHeader =
    "\xEF\xBB\xBF# LedgerRelay request log: one event per line as key=value pairs; "
    "text values in double quotes with JSON escapes; - where a value does not exist\r\n";

// The service's files and settings: the rotated request log's names, the
// log that ends when its folder or file cannot be trusted, the installer's
// checks of the data folders, and the HTTPS settings it keeps.
inline constexpr std::string_view kRequestLogNumbered = "requests.%s.log";
inline constexpr std::string_view kRequestLogUntrusted =
    "No request log: %s. The service runs on without it; remove what is there (as "
    "administrator) and restart the service.";
inline constexpr std::string_view kStopPendingMarker = "STOP_PENDING";
inline constexpr std::string_view kFolderLinkRefused =
    "Refusing to install: %s is a link or junction, so the service's files would go wherever it "
    "points. Remove it (rmdir \"%s\" removes the link alone) and run the install again.\n";
inline constexpr std::string_view kFolderOwnerRefused =
    "Refusing to install: %s is owned by %s, not by Administrators or SYSTEM, so that account "
    "could reach the service's files. Delete the folder, or make Administrators its owner "
    "(takeown /a /r /d y /f \"%s\"), and run the install again.\n";
inline constexpr std::string_view kFolderRefused =
    "Refusing to install: %s. Delete it and run the install again.\n";
inline constexpr std::string_view kFolderSecureRefused =
    "Refusing to install: the folder %s could not be made safe for the service's files (%s). Run "
    "the install as administrator; if it fails again, delete whatever is at that path and run "
    "the install again.\n";
inline constexpr std::string_view kServiceKeyUnreadable =
    "Refusing to install: the service's registry key %s cannot be read (%s), so its HTTPS "
    "settings would be lost. Run the install as administrator; if it fails again, give "
    "Administrators full control of that key (regedit, Permissions) and run the install again.\n";
inline constexpr std::string_view kKeptSettingUnreadable =
    "Refusing to install: the HTTPS setting %s under %s cannot be read (%s), and installing again "
    "would drop it. Run the install as administrator; if it fails again, set the value anew (reg "
    "delete \"%s\" /v %s /f, then reg add) and run the install again.\n";
inline constexpr std::string_view kTlsSettingsKept = "HTTPS settings kept: %s.\n";
inline constexpr std::string_view kTlsSettingKeepFailed =
    "Failed to keep the HTTPS setting %s: %s\n";

}  // namespace lr::texts
