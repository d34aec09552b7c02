// Installation and removal run one external tool at a time on the main
// thread; no step stops the sequence: each failure is reported and the next
// step runs.
#include "main/installer.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "main/firewall.h"
#include "main/install_proof.h"
#include "main/installer_internal.h"
#include "main/texts.h"
#include "main/tool_arguments.h"
#include "platform/command_runner.h"
#include "platform/install_location.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_runner.h"

namespace lr {
namespace {

using platform::ProgramOutput;
using platform::RunProgram;

constexpr auto kStopWaitLimit = std::chrono::seconds(15);
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);

// "cmd /C <command line>": the service control commands go through the
// command interpreter as one argument.
std::optional<std::string> RunThroughCmd(std::string_view commandLine) {
  return RunProgram(texts::kCmd, {std::string(texts::kCmdRun), std::string(commandLine)},
                    ProgramOutput::kDiscard)
      .error;
}

// The template's %v takes the error's text.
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
  return {run.output.find(texts::kRunningMarker) != std::string::npos, std::nullopt};
}

std::string ProcessNameFromArg0(std::string_view arg0) {
  if (arg0.empty()) arg0 = ".";
  while (!arg0.empty() && IsSeparator(arg0.back())) arg0.remove_suffix(1);
  arg0.remove_prefix(VolumeNameLength(arg0));
  const size_t last_sep = arg0.find_last_of("\\/");
  if (last_sep != std::string_view::npos) arg0.remove_prefix(last_sep + 1);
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

InstalledProgram InstallProgram() {
  platform::InstalledProgram copy = platform::InstallProgramCopy();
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

bool installService(const std::string& key) {
  if (platform::RunsFromNetworkDrive()) {
    WriteStdout(texts::kNetworkDriveRefused);
    return false;
  }
  StopServiceProcess(SystemStopWaitClock());
  PrintOnFailure(texts::kDeleteServiceFailed, RunThroughCmd(texts::kScDelete));
  // The service runs as LocalSystem: it must run a copy that only
  // administrators can change, never the file it was installed from.
  const InstalledProgram program = InstallProgram();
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
  // Through the registry API too, so that the sequence of tools run stays
  // as it was; the message table is compiled into the program.
  if (auto err = platform::RegisterEventLogSource(texts::kServiceName, program.path)) {
    LogLine(Format(texts::kEventSourceFailed, {*err}));
  }
  ReserveServicePort();
  PrintOnFailure(texts::kServiceStartFailed, RunThroughCmd(texts::kScStart));
  if (platform::CanQueryServices()) ProveServiceAnswers(key);
  AddFirewallRuleSet();
  LogLine(texts::kInstalled);
  return true;
}

void uninstallService() {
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
