// Answers to export requests: collections (voucher types, vouchers, groups,
// ledgers, companies) filtered by the request's formulas, and the Voucher
// Register of a company for a range of days.
#pragma once

#include <string>

#include "model.h"
#include "request.h"

namespace lr::sim {

// A collection export. A company that is not known or not loaded gives an
// empty collection, as in Tally.
std::string AnswerCollection(const State& state, const TallyRequest& req);

// The Voucher Register (or Day Book) for SVCURRENTCOMPANY and the days
// SVFROMDATE to SVTODATE (either may be left out: the range is then open on
// that side). An unknown company or unreadable date is a line error.
std::string AnswerRegister(const State& state, const TallyRequest& req);

}  // namespace lr::sim
