// Imports: vouchers and masters (groups, ledgers, voucher types) into the
// company that SVCURRENTCOMPANY names (the active company when it names
// none), with Tally's checks, counters and line errors.
//
// Vouchers: the REMOTEID decides between creating a voucher and altering
// the one that carries it (an alteration keeps the voucher's GUID, master
// id and REMOTEID and gives it a new alter id); ACTION "Delete" removes the
// voucher found by REMOTEID, by TAGNAME/TAGVALUE or by number and type.
// A voucher is refused when its type is unknown, its date is missing or no
// date, a ledger is unknown (counted as an exception) or its debits and
// credits differ.
//
// Masters are found by name ignoring case: "Create" of an existing name
// alters it, "Alter" renames when NAME.LIST gives another name, "Delete"
// removes a master that nothing uses. Tally's reserved masters keep their
// name and parent and cannot be deleted.
#pragma once

#include <string>

#include "model.h"
#include "request.h"

namespace lr::sim {

std::string AnswerImport(State* state, const TallyRequest& req);

}  // namespace lr::sim
