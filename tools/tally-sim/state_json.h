// The data file: the simulator's books as readable JSON.
//
//   {"active_company": "...",
//    "companies": [{"name": "...", "guid": "...", "loaded": true,
//                   "groups": [{"name": "...", "parent": "...", "reserved": true}],
//                   "ledgers": [{"name": "...", "parent": "...", "opening_balance": "0.00"}],
//                   "voucher_types": [{"name": "...", "parent": "...", "reserved": true}],
//                   "vouchers": [{"remote_id": "...", "date": "20250401",
//                                 "voucher_type": "...", "number": "...",
//                                 "party_ledger": "...", "narration": "...",
//                                 "is_invoice": false,
//                                 "entries": [{"ledger": "...", "amount": "-100.00"}],
//                                 "extra_xml": ["<UDF:X>...</UDF:X>"]}]}]}
//
// Identities (guid, master_id, alter_id, vch_key) may be left out; they are
// assigned on loading. Saving writes them all, so a saved file reloads to the
// same books.
#pragma once

#include <string>
#include <string_view>

#include "model.h"

namespace lr::sim {

// Reads a data file's text. Returns false with a message naming the place of
// the fault.
bool StateFromJson(std::string_view json, State* state, std::string* error);

// The books as indented JSON text.
std::string StateToJson(const State& state);

// Indented JSON for any value (two blanks per level, one member per line).
std::string PrettyJson(std::string_view compact);

}  // namespace lr::sim
