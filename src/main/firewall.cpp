#include "main/firewall.h"

#include <vector>

#include "base/log.h"
#include "main/texts.h"
#include "platform/command_runner.h"

namespace lr {
namespace {

using platform::ProgramOutput;
using platform::RunProgram;

std::string S(std::string_view s) { return std::string(s); }

std::vector<std::string> FirewallArgs(std::string_view verb, std::string_view ruleName) {
  std::vector<std::string> args(std::begin(texts::kFirewallArgs), std::end(texts::kFirewallArgs));
  args.push_back(S(verb));
  args.push_back(S(texts::kRule));
  args.push_back(S(texts::kRuleName) + S(ruleName));
  return args;
}

void RunPortRange(std::string_view verb) {
  std::vector<std::string> args(std::begin(texts::kPortRangeArgs), std::end(texts::kPortRangeArgs));
  args.push_back(S(verb));
  args.push_back(S(texts::kExcludedPortRange));
  args.push_back(S(texts::kProtocolTcp));
  args.push_back(S(texts::kStartPort) + std::to_string(texts::kReservedPort));
  args.push_back(S(texts::kOnePort));
  const auto run = RunProgram(texts::kNetsh, args, ProgramOutput::kDiscard);
  if (run.error) {
    WriteStdout(S(texts::kReservePortFailed) + std::to_string(texts::kReservedPort) +
                S(texts::kErrorLine) + *run.error + "\n");
  }
}

}  // namespace

void reserveServicePort() {
  RunPortRange(texts::kPortRangeDelete);
  RunPortRange(texts::kPortRangeAdd);
}

bool checkRuleExists(std::string_view ruleName) {
  const auto run =
      RunProgram(texts::kNetsh, FirewallArgs(texts::kRuleShow, ruleName), ProgramOutput::kCombined);
  if (run.error) return false;
  return run.output.find(ruleName) != std::string::npos;
}

void deleteFirewallRule(std::string_view ruleName) {
  if (!checkRuleExists(ruleName)) return;
  const auto run = RunProgram(texts::kNetsh, FirewallArgs(texts::kRuleDelete, ruleName),
                              ProgramOutput::kCombined);
  if (run.error) {
    WriteStdout(S(texts::kDeleteRuleFailed) + S(ruleName) + ": " + *run.error + "\n");
  } else {
    WriteStdout(S(texts::kRuleDeleted) + S(ruleName) + "\n");
  }
}

void addFirewallRule(std::string_view ruleName, std::string_view action, std::string_view protocol,
                     std::string_view portRange) {
  deleteFirewallRule(ruleName);
  auto args = FirewallArgs(texts::kRuleAdd, ruleName);
  args.push_back(S(texts::kRuleInbound));
  args.push_back(S(texts::kRuleAction) + S(action));
  args.push_back(S(texts::kRuleProtocol) + S(protocol));
  args.push_back(S(texts::kRuleLocalPort) + S(portRange));
  const auto run = RunProgram(texts::kNetsh, args, ProgramOutput::kCombined);
  if (run.error) {
    WriteStdout(S(texts::kAddRuleFailed) + S(ruleName) + ": " + *run.error + "\n");
  } else {
    WriteStdout(S(texts::kRuleAdded) + S(ruleName) + "\n");
  }
}

void addFirewallRuleSet() {
  for (const auto& r : texts::kFirewallRules)
    addFirewallRule(r.name, r.action, r.protocol, r.ports);
}

void deleteFirewallRuleSet() {
  for (const auto& r : texts::kFirewallRules) deleteFirewallRule(r.name);
}

}  // namespace lr
