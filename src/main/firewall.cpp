/*
 * Runs netsh one command at a time to reserve the listening port and to keep the firewall rules in
 * texts::kFirewallRules. Adding a rule goes through deletion, which first asks netsh whether the
 * rule exists. No failure reaches the caller: outcomes go to standard output, and a failed step
 * does not hold back the next.
 */
#include "main/firewall.h"

#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "main/texts.h"
#include "main/tool_arguments.h"
#include "platform/command_runner.h"

namespace lr {
namespace {

using platform::ProgramOutput;
using platform::RunProgram;

void RunPortRange(std::string_view verb) {
  const std::string port = std::to_string(texts::kReservedPort);
  const auto run = RunProgram(texts::kNetsh, FormatArguments(texts::kPortRangeArgs, {verb, port}),
                              ProgramOutput::kDiscard);
  // A failed delete prints the same text as a failed add, so one call of ReserveServicePort can
  // print it twice.
  if (run.error) WriteStdout(Format(texts::kReservePortFailed, {port, *run.error}));
}

}  // namespace

void ReserveServicePort() {
  RunPortRange(texts::kPortRangeDelete);
  RunPortRange(texts::kPortRangeAdd);
}

bool CheckRuleExists(std::string_view ruleName) {
  const auto run =
      RunProgram(texts::kNetsh, FormatArguments(texts::kRuleArgs, {texts::kRuleShow, ruleName}),
                 ProgramOutput::kCombined);
  // A query that fails counts as no rule, so DeleteFirewallRule then returns without printing
  // anything.
  if (run.error) return false;
  return run.output.find(ruleName) != std::string::npos;
}

void DeleteFirewallRule(std::string_view ruleName) {
  if (!CheckRuleExists(ruleName)) return;
  const auto run =
      RunProgram(texts::kNetsh, FormatArguments(texts::kRuleArgs, {texts::kRuleDelete, ruleName}),
                 ProgramOutput::kCombined);
  WriteStdout(run.error ? Format(texts::kDeleteRuleFailed, {ruleName, *run.error})
                        : Format(texts::kRuleDeleted, {ruleName}));
}

void AddFirewallRule(std::string_view ruleName, std::string_view action, std::string_view protocol,
                     std::string_view portRange) {
  // netsh accepts several rules of one name, so without this each reinstallation would add another
  // copy. The add runs even when the deletion failed.
  DeleteFirewallRule(ruleName);
  auto args = FormatArguments(texts::kRuleArgs, {texts::kRuleAdd, ruleName});
  for (auto& a : FormatArguments(texts::kRuleAddArgs, {action, protocol, portRange})) {
    args.push_back(std::move(a));
  }
  const auto run = RunProgram(texts::kNetsh, args, ProgramOutput::kCombined);
  WriteStdout(run.error ? Format(texts::kAddRuleFailed, {ruleName, *run.error})
                        : Format(texts::kRuleAdded, {ruleName}));
}

void AddFirewallRuleSet() {
  for (const auto& r : texts::kFirewallRules)
    AddFirewallRule(r.name, r.action, r.protocol, r.ports);
}

void DeleteFirewallRuleSet() {
  for (const auto& r : texts::kFirewallRules) DeleteFirewallRule(r.name);
}

}  // namespace lr
