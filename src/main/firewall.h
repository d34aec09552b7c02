// The port reservation for the listening port and the inbound firewall rule
// set that locks the machine down to that port. All work is done by netsh;
// every failure is printed on standard output and the next step runs.
#pragma once

#include <string>
#include <string_view>

namespace lr {

// Reserves TCP port 14999 (IPv4) as an excluded port range: removes any
// existing reservation, then adds it. Each failure prints
// "Failed to reserve port 14999\nError: <error>\n".
void ReserveServicePort();

// Whether "netsh advfirewall firewall show rule name=<ruleName>" succeeds and
// its output holds ruleName (bytes, case-sensitive).
bool CheckRuleExists(std::string_view ruleName);

// Deletes the rule when it exists, printing the outcome.
void DeleteFirewallRule(std::string_view ruleName);

// Replaces any rule of that name with a new inbound rule, printing the
// outcome.
void AddFirewallRule(std::string_view ruleName, std::string_view action, std::string_view protocol,
                     std::string_view portRange);

// The six rules, in their fixed order.
void AddFirewallRuleSet();
void DeleteFirewallRuleSet();

}  // namespace lr
