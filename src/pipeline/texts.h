// Every fixed text of the voucher sync: reply messages, trace step names and
// trace outcomes, each a whole template filled with lr::Format.
#pragma once

#include <string_view>

namespace lr::pipeline_texts {

// ---- Reply messages -------------------------------------------------------

inline constexpr std::string_view kVoucherTypeNotFound = "voucher type '%s' not found";
// Takes the number of hits, not of distinct REMOTEIDs: two hits give "Duplicate: 2 vouchers with
// same number".
inline constexpr std::string_view kDuplicateHits = "Duplicate: %s vouchers with same number";
// Serves as both the reply's error and the trace outcome when neither the hit nor the fallback
// supplies a date.
inline constexpr std::string_view kDuplicateDateUnknown =
    "duplicate voucher date could not be determined";
inline constexpr std::string_view kDuplicateVoucher =
    "duplicate voucher number %s in voucher type '%s' on %s";
inline constexpr std::string_view kConfirmNotFound =
    "voucher %s with given uuid not found in voucher type '%s'";
// Returned when the masters XML is blank after trimming, before any call is made.
inline constexpr std::string_view kMastersRequired = "push_masters_xml is required";

// Stands in for a type or date a message needs but the voucher lacks.
inline constexpr std::string_view kUnknown = "Unknown";

// ---- Trace step names -----------------------------------------------------

inline constexpr std::string_view kStepVoucherType = "0.voucher_type";
inline constexpr std::string_view kStepRequestUUID = "1.request_uuid";
// Steps 2 and 3 describe one call: this one its arrival, the next what its vouchers showed.
inline constexpr std::string_view kStepFilterCollection = "2.filter_collection";
inline constexpr std::string_view kStepFilterHits = "3.filter_hits";
inline constexpr std::string_view kStepDayRegister = "4.day_register";
inline constexpr std::string_view kStepPushResult = "5.push_result";
inline constexpr std::string_view kStepConfirmRegister = "6.confirm_register";

// ---- Trace outcomes -------------------------------------------------------

inline constexpr std::string_view kVoucherTypeCheckFailed = "voucher type check failed: %s";
inline constexpr std::string_view kVoucherTypeFound = "voucher type found";

inline constexpr std::string_view kClientUUID = "client uuid for edit matching";
inline constexpr std::string_view kFilterCallFailed = "filter call failed: %s";
inline constexpr std::string_view kFilterReceived = "filtered DuplicateCheck response received";
// The call itself succeeded here; the fault lies in the reply that was read.
inline constexpr std::string_view kFilterParseError = "filter parse/error: %s";
inline constexpr std::string_view kExactlyOneHit =
    "exactly 1 hit \u2014 resolve REMOTEID via day register";
// Filled with the verdict's error, so a conflicting voucher is reported through it too.
inline constexpr std::string_view kDayRegisterError = "day register: %s";
// Reached only when the verdict's own error is blank.
inline constexpr std::string_view kDayRegisterCallFailed = "day register call failed: %s";
// One text for both cases, because the verdict's error is empty in either and the trace cannot
// tell them apart.
inline constexpr std::string_view kDayRegisterOK =
    "day register: edit OK (same REMOTEID) or no conflicting voucher";
// The duplicate check passes with this outcome, and the day register is not asked.
inline constexpr std::string_view kNoHit = "no matching voucher \u2014 treat as new";
inline constexpr std::string_view kDayRegisterSkipped = "skipped \u2014 no filter hit to resolve";

inline constexpr std::string_view kPushFailed = "push failed: %s";
inline constexpr std::string_view kPushOK = "push/import OK";

inline constexpr std::string_view kConfirmFailed = "confirm failed: %s";
// As with the day register, the verdict's error is preferred and this text is used only when that
// is blank.
inline constexpr std::string_view kConfirmCallFailed = "confirm call failed: %s";
inline constexpr std::string_view kConfirmOK =
    "confirm OK \u2014 voucher present with matching REMOTEID";

// ---- Trace line -----------------------------------------------------------

// The step, its REMOTEIDs as compact JSON, the outcome.
inline constexpr std::string_view kTraceLine = "[debug] %s remote_ids=%s outcome=%s\n";
// Written without brackets for a list that was never gathered; a failed call or a reply without
// IDs prints [] instead.
inline constexpr std::string_view kTraceAbsentList = "null";
// Replaces an outcome that is blank after trimming, so the field is not left empty.
inline constexpr std::string_view kTraceDefaultOutcome = "ok";

}  // namespace lr::pipeline_texts
