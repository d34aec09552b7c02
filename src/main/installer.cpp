// Installation and removal run one external tool at a time on the main
// thread. What could leave the service's files or settings in the wrong
// hands (a data folder, the HTTPS settings) is checked before the service is
// touched and ends the installation; after that no step stops the sequence:
// each failure is reported and the next step runs.
#include "main/installer.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "main/firewall.h"
#include "main/install_proof.h"
#include "main/installer_internal.h"
#include "main/service_internal.h"
#include "main/settings.h"
#include "main/texts.h"
#include "main/tool_arguments.h"
#include "platform/command_runner.h"
#include "platform/install_location.h"
#include "platform/log_files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_runner.h"

namespace lr {
namespace {

using platform::ProgramOutput;
using platform::RunProgram;

// The service, asked to stop, reports stop pending with kStopWaitHint as its
// wait hint and is done within it (the server's grace, then the log's); the
// wait allows that and a margin for the process to end and the service
// control manager to see it, before what is left is stopped by force.
constexpr auto kStopWaitMargin = std::chrono::seconds(3);
constexpr auto kStopWaitLimit = kStopWaitHint + kStopWaitMargin;
static_assert(kStopWaitLimit == std::chrono::seconds(15));
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
// A program that has just stopped may hold its file a moment longer.
constexpr auto kCopyRetryLimit = std::chrono::seconds(5);
constexpr auto kCopyRetryInterval = std::chrono::milliseconds(250);

// The service's settings that "sc delete" takes with its registry key and a
// reinstallation must not lose.
constexpr std::string_view kKeptSettings[] = {texts::kTlsCertValue, texts::kTlsKeyValue,
                                              texts::kTlsOnlyValue};

// "cmd /C <command line>": the service control commands go through the
// command interpreter as one argument.
std::optional<std::string> RunThroughCmd(std::string_view commandLine) {
  return RunProgram(texts::kCmd, {std::string(texts::kCmdRun), std::string(commandLine)},
                    ProgramOutput::kDiscard)
      .error;
}

// The template's placeholder takes the error's text.
void PrintOnFailure(std::string_view templ, const std::optional<std::string>& error) {
  if (error) WriteStdout(Format(templ, {*error}));
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of a leading "C:" or "\\host\share".
size_t VolumeNameLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
    size_t i = 2;
    while (i < p.size() && !IsSeparator(p[i])) ++i;  // host
    if (i + 1 < p.size() && !IsSeparator(p[i + 1])) {
      ++i;
      while (i < p.size() && !IsSeparator(p[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

// PowerShell reads all of these as a single quote; each is written twice
// inside a single-quoted string.
bool IsPowerShellQuote(char32_t c) {
  return c == 0x27 || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B;
}

}  // namespace

StopWaitClock SystemStopWaitClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

ServiceRunning IsServiceRunning(std::string_view serviceName) {
  const auto run = RunProgram(texts::kSc, {std::string(texts::kScQuery), std::string(serviceName)},
                              ProgramOutput::kStdout);
  if (run.error) return {false, run.error};
  // Stopping counts as running: the service drains its requests meanwhile,
  // and the stop of other instances must not cut them off.
  const bool busy = run.output.find(texts::kRunningMarker) != std::string::npos ||
                    run.output.find(texts::kStopPendingMarker) != std::string::npos;
  return {busy, std::nullopt};
}

std::string ProcessNameFromArg0(std::string_view arg0) {
  if (arg0.empty()) arg0 = ".";
  while (!arg0.empty() && IsSeparator(arg0.back())) arg0.remove_suffix(1);
  arg0.remove_prefix(VolumeNameLength(arg0));
  const size_t lastSep = arg0.find_last_of("\\/");
  if (lastSep != std::string_view::npos) arg0.remove_prefix(lastSep + 1);
  std::string base = arg0.empty() ? std::string("\\") : std::string(arg0);  // only separators
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base;
}

std::string StopOthersCommand(std::string_view processName, uint32_t ownPid) {
  std::string quoted;
  for (size_t i = 0; i < processName.size();) {
    const DecodedRune r = DecodeRune(processName, i);
    const std::string_view bytes = processName.substr(i, r.len);
    quoted.append(bytes);
    if (r.cp != kReplacementChar && IsPowerShellQuote(r.cp)) quoted.append(bytes);
    i += r.len;
  }
  return Format(texts::kStopOthersCommand, {quoted, std::to_string(ownPid)});
}

std::vector<std::string> CreateArguments(std::string_view exePath) {
  return FormatArguments(texts::kScCreate, {exePath});
}

InstalledProgram InstallProgram(const std::function<platform::InstalledProgram()>& copyProgram,
                                const StopWaitClock& clock) {
  const auto deadline = clock.now() + kCopyRetryLimit;
  platform::InstalledProgram copy = copyProgram();
  while (copy.error && copy.busy && clock.now() < deadline) {
    clock.sleep(kCopyRetryInterval);
    copy = copyProgram();
  }
  // Argument 0 as typed (a bare name or a relative path) would leave the
  // service control manager unable to find the program.
  if (copy.path.empty() && !copy.error) copy.path = platform::Argument0();
  return {std::move(copy.path), std::move(copy.error)};
}

void KillOtherExeInstances() {
  const std::string name = ProcessNameFromArg0(platform::Argument0());
  if (name.empty()) return;
  RunProgram(texts::kPowerShell,
             {std::string(texts::kPowerShellNoProfile), std::string(texts::kPowerShellCommand),
              StopOthersCommand(name, platform::CurrentProcessId())},
             ProgramOutput::kDiscard);
}

void StopServiceProcess(const StopWaitClock& clock) {
  PrintOnFailure(texts::kStopServiceFailed, RunThroughCmd(texts::kScStop));
  const auto deadline = clock.now() + kStopWaitLimit;
  while (clock.now() < deadline) {
    const ServiceRunning state = IsServiceRunning(texts::kServiceName);
    if (state.error || !state.running) break;
    clock.sleep(kStopPollInterval);
  }
  KillOtherExeInstances();
}

namespace {

std::string DistrustRefusal(const platform::Distrust& d) {
  switch (d.kind) {
    case platform::Distrust::Kind::kLink:
      return Format(texts::kFolderLinkRefused, {d.path, d.path});
    case platform::Distrust::Kind::kOwner:
      return Format(texts::kFolderOwnerRefused, {d.path, d.owner, d.path});
    default:
      return Format(texts::kFolderRefused, {platform::DescribeDistrust(d)});
  }
}

}  // namespace

std::optional<std::string> FolderRefusal(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (const auto d = platform::CheckServiceFolder(folder)) return DistrustRefusal(*d);
  }
  return std::nullopt;
}

std::optional<std::string> SecureServiceFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (auto fault = platform::SecureServiceFolder(folder)) {
      if (fault->distrust) return DistrustRefusal(*fault->distrust);
      return Format(texts::kFolderSecureRefused, {folder, fault->error});
    }
  }
  // Once more, now that every folder exists: the first check passes over a
  // folder that is not there yet.
  return FolderRefusal(folders);
}

KeptSettings ReadKeptSettings() {
  KeptSettings kept;
  for (const std::string_view name : kKeptSettings) {
    platform::RegistryRead r = platform::ReadRegistryValue(texts::kServiceKeyPath, name);
    using Fault = platform::RegistryRead::Fault;
    if (r.fault == Fault::kNone) {
      kept.values.push_back({name, std::move(r)});
    } else if (r.notFound) {
      // Not set (or no service yet): nothing to keep.
    } else if (r.fault == Fault::kOpenKey) {
      kept.refusal = Format(texts::kServiceKeyUnreadable, {texts::kServiceKeyForReg, r.error});
      break;
    } else {
      kept.refusal = Format(texts::kKeptSettingUnreadable, {name, texts::kServiceKeyForReg, r.error,
                                                            texts::kServiceKeyForReg, name});
      break;
    }
  }
  return kept;
}

void RestoreKeptSettings(const std::vector<KeptSetting>& kept) {
  std::string names;
  for (const KeptSetting& s : kept) {
    if (auto err = platform::StoreProtectedRegistryValue(texts::kServiceKeyPath, s.name,
                                                         s.value.type, s.value.data)) {
      WriteStdout(Format(texts::kTlsSettingKeepFailed, {s.name, *err}));
      continue;
    }
    if (!names.empty()) names += ", ";
    names += s.name;
  }
  if (!names.empty()) WriteStdout(Format(texts::kTlsSettingsKept, {names}));
}

bool InstallService(const std::string& key) {
  if (platform::RunsFromNetworkDrive()) {
    WriteStdout(texts::kNetworkDriveRefused);
    return false;
  }
  // The service, as SYSTEM, writes, renames and deletes in these folders:
  // one that another user made or aimed elsewhere is refused before
  // anything changes.
  const std::vector<std::string> folders = platform::ServiceDataFolders();
  if (auto refusal = FolderRefusal(folders)) {
    WriteStdout(*refusal);
    return false;
  }
  // Read while the service is still untouched: "sc delete" takes them with
  // its key.
  const KeptSettings kept = ReadKeptSettings();
  if (kept.refusal) {
    WriteStdout(*kept.refusal);
    return false;
  }
  if (auto refusal = SecureServiceFolders(folders)) {
    WriteStdout(*refusal);
    return false;
  }
  StopServiceProcess(SystemStopWaitClock());
  PrintOnFailure(texts::kDeleteServiceFailed, RunThroughCmd(texts::kScDelete));
  // The service runs as LocalSystem: it must run a copy that only
  // administrators can change, never the file it was installed from.
  const InstalledProgram program =
      InstallProgram(platform::InstallProgramCopy, SystemStopWaitClock());
  if (program.error) {
    WriteStdout(Format(texts::kCopyFailed, {program.path, *program.error}));
    return false;
  }
  PrintOnFailure(
      texts::kInstallServiceFailed,
      RunProgram(texts::kSc, CreateArguments(program.path), ProgramOutput::kDiscard).error);
  PrintOnFailure(texts::kRecoveryFailed, RunThroughCmd(texts::kScFailure));
  // Written through the registry API, never on a command line, into a key
  // only SYSTEM and Administrators may read.
  if (auto err =
          platform::StoreProtectedRegistryText(texts::kServiceKeyPath, texts::kKeyValueName, key)) {
    LogLine(*err);
  }
  RestoreKeptSettings(kept.values);
  // Through the registry API too, so that the sequence of tools run stays
  // as it was; the message table is compiled into the program.
  if (auto err = platform::RegisterEventLogSource(texts::kServiceName, program.path)) {
    LogLine(Format(texts::kEventSourceFailed, {*err}));
  }
  ReserveServicePort();
  PrintOnFailure(texts::kServiceStartFailed, RunThroughCmd(texts::kScStart));
  if (platform::CanQueryServices()) {
    // The service reads its HTTPS settings as they now stand; so does the
    // probe, to speak as the service will listen.
    const bool https = ReadTlsSettings().settings.enabled();
    ProveServiceAnswers(key, https ? ProofScheme::kHttps : ProofScheme::kHttp);
  }
  AddFirewallRuleSet();
  LogLine(texts::kInstalled);
  return true;
}

void UninstallService() {
  StopServiceProcess(SystemStopWaitClock());
  if (auto err = RunThroughCmd(texts::kScDelete)) {
    LogLine(*err);
    return;
  }
  RunProgram(texts::kReg,
             {std::string(texts::kRegDelete), std::string(texts::kServiceKeyForReg),
              std::string(texts::kRegForce)},
             ProgramOutput::kDiscard);
  // The copied program stays: it may be the one running this removal.
  platform::RemoveEventLogSource(texts::kServiceName);
  DeleteFirewallRuleSet();
  LogLine(texts::kUninstalled);
}

}  // namespace lr
