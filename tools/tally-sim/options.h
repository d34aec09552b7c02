// tally-sim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

namespace lr::sim {

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

struct Options {
  Endpoint listen{"127.0.0.1", 2000};   // Tally's port
  Endpoint control{"127.0.0.1", 2001};  // the control interface
  bool control_enabled = true;
  std::string data_path;  // the books at start; empty: no company at all
  bool save = false;      // write the books back to data_path on exit
  FaultSettings faults;
  bool has_seed = false;
  uint64_t seed = 0;  // for random latency and garbage bytes
  bool quiet = false;
  bool utf16 = false;  // every reply in UTF-16LE with a byte-order mark
  // The Voucher Register padded to this many bytes with generated vouchers,
  // made as it is written (0: as the books have it).
  uint64_t register_bytes = 0;
  // Or padded with this many generated vouchers, whatever their bytes come to
  // (0: as the books have it): a day that already holds that many vouchers.
  uint64_t register_vouchers = 0;
  uint64_t rate = 0;           // the Voucher Register written at this many bytes a second
  std::string last_byte_file;  // a line "last_byte UNIX_MICROSECONDS" per register written
  bool help = false;
};

// args excludes the program name. Returns false with *error on a bad line.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// "HOST:PORT", "[V6]:PORT" or a port alone (on 127.0.0.1).
bool ParseEndpoint(std::string_view text, Endpoint* endpoint);

std::string_view Usage();

}  // namespace lr::sim
