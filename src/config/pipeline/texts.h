// Every fixed text of the voucher sync: reply messages, trace step names and
// trace outcomes. A "%s"/"%d" in a comment marks where a value goes; the
// pieces around it are kept apart so that the callers only concatenate.
#pragma once

#include <string_view>

namespace lr::pipeline_texts {

// ---- Reply messages -------------------------------------------------------

// "voucher type '%s' not found"
inline constexpr std::string_view kVoucherTypeNotFoundPrefix = "voucher type '";
inline constexpr std::string_view kVoucherTypeNotFoundSuffix = "' not found";

// "Duplicate: %d vouchers with same number"
inline constexpr std::string_view kDuplicateHitsPrefix = "Duplicate: ";
inline constexpr std::string_view kDuplicateHitsSuffix = " vouchers with same number";

inline constexpr std::string_view kDuplicateDateUnknown =
    "duplicate voucher date could not be determined";

// "duplicate voucher number %s in voucher type '%s' on %s"
inline constexpr std::string_view kDuplicateVoucherPrefix = "duplicate voucher number ";
inline constexpr std::string_view kDuplicateVoucherType = " in voucher type '";
inline constexpr std::string_view kDuplicateVoucherOn = "' on ";

// "voucher %s with given uuid not found in voucher type '%s'"
inline constexpr std::string_view kConfirmNotFoundPrefix = "voucher ";
inline constexpr std::string_view kConfirmNotFoundType =
    " with given uuid not found in voucher type '";
inline constexpr std::string_view kConfirmNotFoundSuffix = "'";

// Stands in for a type or date a message needs but the voucher lacks.
inline constexpr std::string_view kUnknown = "Unknown";

// ---- Trace step names -----------------------------------------------------

inline constexpr std::string_view kStepVoucherType = "0.voucher_type";
inline constexpr std::string_view kStepRequestUUID = "1.request_uuid";
inline constexpr std::string_view kStepFilterCollection = "2.filter_collection";
inline constexpr std::string_view kStepFilterHits = "3.filter_hits";
inline constexpr std::string_view kStepDayRegister = "4.day_register";
inline constexpr std::string_view kStepPushResult = "5.push_result";
inline constexpr std::string_view kStepConfirmRegister = "6.confirm_register";

// ---- Trace outcomes -------------------------------------------------------

inline constexpr std::string_view kVoucherTypeCheckFailed = "voucher type check failed: ";
inline constexpr std::string_view kVoucherTypeFound = "voucher type found";

inline constexpr std::string_view kClientUUID = "client uuid for edit matching";
inline constexpr std::string_view kFilterCallFailed = "filter call failed: ";
inline constexpr std::string_view kFilterReceived = "filtered DuplicateCheck response received";
inline constexpr std::string_view kFilterParseError = "filter parse/error: ";
inline constexpr std::string_view kExactlyOneHit =
    "exactly 1 hit \u2014 resolve REMOTEID via day register";
inline constexpr std::string_view kDayRegisterPrefix = "day register: ";
inline constexpr std::string_view kDayRegisterCallFailed = "day register call failed: ";
inline constexpr std::string_view kDayRegisterOK =
    "day register: edit OK (same REMOTEID) or no conflicting voucher";
inline constexpr std::string_view kNoHit = "no matching voucher \u2014 treat as new";
inline constexpr std::string_view kDayRegisterSkipped = "skipped \u2014 no filter hit to resolve";

inline constexpr std::string_view kPushFailed = "push failed: ";
inline constexpr std::string_view kPushOK = "push/import OK";

inline constexpr std::string_view kConfirmFailed = "confirm failed: ";
inline constexpr std::string_view kConfirmCallFailed = "confirm call failed: ";
inline constexpr std::string_view kConfirmOK =
    "confirm OK \u2014 voucher present with matching REMOTEID";

// ---- Trace line: "[debug] %s remote_ids=%s outcome=%s\n" -------------------

inline constexpr std::string_view kTraceLead = "[debug] ";
inline constexpr std::string_view kTraceIDs = " remote_ids=";
inline constexpr std::string_view kTraceOutcome = " outcome=";
inline constexpr std::string_view kTraceEnd = "\n";
inline constexpr std::string_view kTraceAbsentList = "null";
inline constexpr std::string_view kTraceDefaultOutcome = "ok";

}  // namespace lr::pipeline_texts
