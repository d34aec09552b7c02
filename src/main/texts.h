// Every fixed text of the entry, the service host, the settings and the
// installer. The server's own texts, the port among them, are in
// server/texts.h.
#pragma once

#include <string_view>

#include "server/texts.h"

namespace lr::texts {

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
inline constexpr std::string_view kTlsOnlyNotZeroOrOne = "TLS_ONLY must be 0 or 1, not %d";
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
// separate arguments; the path goes in enclosed in double quotes.
inline constexpr std::string_view kScCreate[] = {"create", "LedgerRelay", "binPath="};
inline constexpr std::string_view kScCreateRest[] = {"start=", "auto", "obj=", "LocalSystem"};
inline constexpr std::string_view kRunningMarker = "RUNNING";
// "Get-Process -Name '%s' ... { $_.Id -ne %d } ..."
inline constexpr std::string_view kStopOthersBefore = "Get-Process -Name '";
inline constexpr std::string_view kStopOthersMiddle =
    "' -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne ";
inline constexpr std::string_view kStopOthersAfter =
    " } | Stop-Process -Force -ErrorAction SilentlyContinue";

inline constexpr std::string_view kStopServiceFailed = "Failed to stop service: ";
inline constexpr std::string_view kDeleteServiceFailed = "Failed to delete service: ";
inline constexpr std::string_view kInstallServiceFailed = "Failed to install service: ";
inline constexpr std::string_view kRecoveryFailed = "Failed to set recovery options: ";
inline constexpr std::string_view kServiceStartFailed = "Failed to start service: ";
inline constexpr std::string_view kInstalled = "Service installed successfully";

// The installer's refusals, its copy into the install folder, the event
// source, and its proof that the service answers.
inline constexpr std::string_view kNetworkDriveRefused =
    "Refusing to install from a network drive: the service could not start from there. Copy "
    "ledger-relay.exe to a local disk and run the install again.\n";
inline constexpr std::string_view kCopyFailed =
    "Failed to copy the program to ";  // path, ": ", error
inline constexpr std::string_view kEventSourceFailed = "Failed to register the event source: ";
inline constexpr std::string_view kProofBody = "null";
inline constexpr std::string_view kProofReply =
    "{\"error\":\"voucher_number is required\",\"status\":0}";
inline constexpr std::string_view kProofAnswers = "The service answers on port 14999.";
inline constexpr std::string_view kProofNoAnswer = "The service does not answer on port 14999 (";
inline constexpr std::string_view kProofState = "state ";
inline constexpr std::string_view kProofExitCode = ", Win32 exit code ";
inline constexpr std::string_view kProofStateUnknown = "state unknown: ";
inline constexpr std::string_view kProofWhereToLook =
    "). See Event Viewer (Windows Logs > Application, source LedgerRelay) and "
    "C:\\ProgramData\\LedgerRelay\\logs\\requests.log.";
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
inline constexpr std::string_view kReservePortFailed =
    "Failed to reserve port ";  // port, "\nError: ", error
inline constexpr std::string_view kErrorLine = "\nError: ";
inline constexpr std::string_view kDeleteRuleFailed = "Error deleting rule ";  // name, ": ", error
inline constexpr std::string_view kRuleDeleted = "Deleted existing rule: ";
inline constexpr std::string_view kAddRuleFailed = "Error adding rule ";  // name, ": ", error
inline constexpr std::string_view kRuleAdded = "Added rule: ";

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
inline constexpr std::string_view kPortRangeArgs[] = {"int", "ipv4"};  // then delete/add
inline constexpr std::string_view kPortRangeDelete = "delete";
inline constexpr std::string_view kPortRangeAdd = "add";
inline constexpr std::string_view kExcludedPortRange = "excludedportrange";
inline constexpr std::string_view kProtocolTcp = "protocol=tcp";
inline constexpr std::string_view kStartPort = "startport=";
inline constexpr std::string_view kOnePort = "numberofports=1";

inline constexpr std::string_view kFirewallArgs[] = {"advfirewall", "firewall"};
inline constexpr std::string_view kRuleShow = "show";
inline constexpr std::string_view kRuleDelete = "delete";
inline constexpr std::string_view kRuleAdd = "add";
inline constexpr std::string_view kRule = "rule";
inline constexpr std::string_view kRuleName = "name=";
inline constexpr std::string_view kRuleInbound = "dir=in";
inline constexpr std::string_view kRuleAction = "action=";
inline constexpr std::string_view kRuleProtocol = "protocol=";
inline constexpr std::string_view kRuleLocalPort = "localport=";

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

// The request log (service mode): its file names, and the comment line that
// opens each file, after a UTF-8 byte order mark so that every Notepad reads
// the file as UTF-8.
inline constexpr std::string_view kRequestLogName = "requests.log";
inline constexpr std::string_view kRequestLogStem = "requests";
inline constexpr std::string_view kRequestLogExtension = ".log";
inline constexpr std::string_view kRequestLogHeader =
    "\xEF\xBB\xBF# LedgerRelay request log: one event per line as key=value pairs; "
    "text values in double quotes with JSON escapes; - where a value does not exist\r\n";

}  // namespace lr::texts
