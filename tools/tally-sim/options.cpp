/*
 * Turns the command line into Options in one pass over the arguments, followed by checks that
 * involve more than one option. Those checks wait until the loop ends because options may come in
 * any order. Everything is gathered in a local copy that replaces the caller's Options only on
 * success, so a failed parse leaves them unchanged. Single-value options may be repeated and the
 * last one wins, while fault rules add up.
 */
#include "options.h"

namespace lr::sim {
namespace {

// Accepts decimal digits only, from 1 to 65535. The five-character limit keeps n at 99999 or less,
// so it cannot overflow before the range check. The port is written only on success.
bool ParsePort(std::string_view s, uint16_t* port) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

// Takes three forms: "[::1]:2000" with the brackets removed from the host, "localhost:2000", and a
// bare "2000", which means 127.0.0.1. An empty host as in ":2000" is refused, and the endpoint is
// left alone on failure.
bool ParseEndpoint(std::string_view text, Endpoint* endpoint) {
  Endpoint e;
  size_t colon = std::string_view::npos;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The length test comes before the read of the character after the bracket, so "[::1]" with no
    // port is refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    e.host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    // Splitting at the last colon leaves earlier ones in the host: "::1:2000" gives host "::1" and
    // port 2000.
    colon = text.rfind(':');
    e.host = colon == std::string_view::npos ? "127.0.0.1" : std::string(text.substr(0, colon));
  }
  const std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (e.host.empty() || !ParsePort(port, &e.port)) return false;
  *endpoint = std::move(e);
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Only names starting with "--" are split, and at the first equals sign, so
    // "--fault=delay:delay_ms=5" yields the value "delay:delay_ms=5" with its own equals sign
    // intact.
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Fetches the option's value from after the equals sign or from the next argument. In the
    // second case it advances i, so the loop does not read the value as an option. The next
    // argument is taken whatever it looks like: "--data --save" makes "--save" the path.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    // Refuses a value on a plain switch, so "--save=no" is an error instead of turning saving on.
    auto flag = [&]() -> bool {
      if (has_value) *error = name + " takes no value";
      return !has_value;
    };
    if (name == "-h" || name == "--help") {
      if (!flag()) return false;
      o.help = true;
    } else if (name == "--listen") {
      if (!take()) return false;
      if (!ParseEndpoint(value, &o.listen)) {
        *error = "--listen needs HOST:PORT, not " + value;
        return false;
      }
    } else if (name == "--control") {
      if (!take()) return false;
      if (value == "off") {
        o.control_enabled = false;
      } else if (!ParseEndpoint(value, &o.control)) {
        *error = "--control needs HOST:PORT or off, not " + value;
        return false;
      } else {
        // Needed when an earlier "--control off" is followed by an endpoint, so that the later
        // option wins.
        o.control_enabled = true;
      }
    } else if (name == "--data") {
      if (!take()) return false;
      o.data_path = value;
    } else if (name == "--save") {
      if (!flag()) return false;
      o.save = true;
    } else if (name == "--latency") {
      if (!take() ||
          !ParseLatency(value, &o.faults.latency_min_ms, &o.faults.latency_max_ms, error))
        return false;
    } else if (name == "--serialize") {
      if (!flag()) return false;
      o.faults.serialize = true;
    } else if (name == "--refuse") {
      if (!flag()) return false;
      o.faults.refuse = true;
    } else if (name == "--fault") {
      // The rule is parsed into a local first, so a bad one is never added to the list. Rules keep
      // the order of the command line.
      if (!take()) return false;
      FaultRule rule;
      if (!ParseFaultRule(value, &rule, error)) return false;
      o.faults.rules.push_back(std::move(rule));
    } else if (name == "--seed") {
      if (!take()) return false;
      try {
        size_t used = 0;
        o.seed = std::stoull(value, &used);
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        *error = "--seed needs a whole number, not " + value;
        return false;
      }
      // Zero is a valid seed, so a separate flag records that one was given.
      o.has_seed = true;
    } else if (name == "--quiet") {
      if (!flag()) return false;
      o.quiet = true;
    } else if (name == "--utf16") {
      if (!flag()) return false;
      o.utf16 = true;
    } else if (name == "--register-bytes" || name == "--register-vouchers" || name == "--rate") {
      if (!take()) return false;
      // The three options share one parser and differ only in the field that receives n. Numbers
      // too large for stoull make it throw, which the catch below turns into the same message as
      // malformed text.
      try {
        size_t used = 0;
        // stoull would take "-1" as the largest number.
        if (value.empty() || value[0] < '0' || value[0] > '9') throw std::invalid_argument(value);
        const uint64_t n = std::stoull(value, &used);
        // stoull stops at the first character that is no digit: for "64k" used is 2 and the size
        // 3, so the value is refused.
        if (used != value.size()) throw std::invalid_argument(value);
        (name == "--rate"             ? o.rate
         : name == "--register-bytes" ? o.register_bytes
                                      : o.register_vouchers) = n;
      } catch (const std::exception&) {
        *error = name + " needs a whole number, not " + value;
        return false;
      }
    } else if (name == "--last-byte-file") {
      if (!take()) return false;
      o.last_byte_file = value;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  if (o.save && o.data_path.empty()) {
    *error = "--save needs --data FILE";
    return false;
  }
  // Zero counts as not set, so "--register-bytes 0" may stand beside a nonzero
  // --register-vouchers.
  if (o.register_bytes != 0 && o.register_vouchers != 0) {
    *error = "--register-bytes and --register-vouchers exclude each other";
    return false;
  }
  if (o.control_enabled && o.control.host == o.listen.host && o.control.port == o.listen.port) {
    *error = "the control interface needs a port of its own";
    return false;
  }
  *options = std::move(o);
  return true;
}

// The defaults and option names here are plain text, so a change in ParseOptions or in the Options
// defaults must be repeated by hand. The view refers to a string literal and stays valid for the
// whole run.
std::string_view Usage() {
  return R"(Usage: tally-sim [options]

Plays Tally's XML-over-HTTP server for LedgerRelay and for ERP integrators.

  --listen HOST:PORT   Tally's port (default 127.0.0.1:2000)
  --control HOST:PORT  the control interface (default 127.0.0.1:2001); "off" for none
  --data FILE          the books to start with (JSON); without it there is no company
  --save               write the books back to FILE on exit (SIGINT or SIGTERM)
  --latency MS         wait MS milliseconds before every reply; MIN-MAX draws evenly
  --serialize          handle one request at a time, the others wait their turn
  --refuse             do not listen on Tally's port (as when Tally is not running)
  --fault RULE         a fault rule: ACTION[:key=value,...] (repeatable); ACTION is
                       delay, close, short_body, garbage, raw_garbage, empty,
                       http_error, reply, stall or utf16; keys: kind, nth, times,
                       process, status, delay_ms, body (last: takes the rest)
  --seed N             seed for random latency and garbage bytes
  --quiet              no log line per request
  --utf16              every reply in UTF-16LE with a byte-order mark, as Tally's
                       exported files are
  --register-bytes N   pad every Voucher Register reply to N bytes with generated
                       vouchers, made as they are written, never held whole
  --register-vouchers N  pad every Voucher Register reply with N generated vouchers
                       (about 3.8 KB each), as a day that already holds them
  --rate BYTES         write Voucher Register replies at BYTES a second
  --last-byte-file F   append "last_byte MICROSECONDS" (Unix time) to F when a
                       Voucher Register reply's last byte is written
  -h, --help           this text
)";
}

}  // namespace lr::sim
