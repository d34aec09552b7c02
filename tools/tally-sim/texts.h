// Every fixed text of the Tally simulator: Tally's own replies and messages,
// the names Tally uses for its reserved objects, and the simulator's own
// control-interface wording. Tally's texts are kept byte for byte as Tally
// writes them, so clients that match on them behave as they would in the field.
#pragma once

#include <string_view>

namespace lr::sim::text {

// --- Plain replies (Tally answers these with HTTP 200) ---
inline constexpr std::string_view kServerRunning = "<RESPONSE>Tally Server is Running</RESPONSE>";
inline constexpr std::string_view kUnknownRequest =
    "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";

// --- Line errors (printf-style; %s is a name as given in the request) ---
inline constexpr std::string_view kNoSuchVoucherType = "Voucher Type '%s' does not exist!";
// Format fills the placeholder and leaves the quotes in place: with Cash the line reads Ledger
// 'Cash' does not exist!
inline constexpr std::string_view kNoSuchLedger = "Ledger '%s' does not exist!";
inline constexpr std::string_view kNoSuchGroup = "Group '%s' does not exist!";
// SVCurrentCompany is fixed text here; the one argument goes between the last pair of quotes.
inline constexpr std::string_view kCannotSetCompany = "Could not set 'SVCurrentCompany' to '%s'";
inline constexpr std::string_view kCannotSetFromDate = "Could not set 'SVFromDate' to '%s'";
inline constexpr std::string_view kCannotSetToDate = "Could not set 'SVToDate' to '%s'";
// Dr, Cr and the difference, each with two decimals.
inline constexpr std::string_view kTotalsDiffer =
    "Voucher totals do not match! Dr: %s Cr: %s Diff: %s";
// Has no placeholder, unlike kDateInvalid, which quotes the date it was given.
inline constexpr std::string_view kDateMissing = "Voucher Date is missing!";
inline constexpr std::string_view kDateInvalid = "Invalid Date '%s'!";
inline constexpr std::string_view kVoucherNotFound = "Voucher does not exist!";
inline constexpr std::string_view kNameMissing = "Name is missing!";
inline constexpr std::string_view kReservedMaster = "Cannot alter or delete reserved '%s'!";
inline constexpr std::string_view kMasterInUse = "Cannot delete '%s' as it is in use!";
inline constexpr std::string_view kNameTaken = "'%s' already exists!";
// Takes two arguments whose order matters: the group first, then the intended parent. With A and B
// it reads Group 'A' cannot be placed under 'B'!
inline constexpr std::string_view kGroupLoop = "Group '%s' cannot be placed under '%s'!";

// --- Envelope pieces ---
inline constexpr std::string_view kUdfNamespace = "TallyUDF";  // xmlns:UDF="TallyUDF"
// Already escaped, so it has to be written with RawLeaf; Leaf would turn the & into &amp;. On
// reading, ParseXml keeps the reference as the marker U+F0004, and CleanValue removes it with the
// blank, so "&#4; Primary" is compared as "Primary".
inline constexpr std::string_view kReservedMark = "&#4; ";     // before a reserved value
// The loader in state_json.cpp writes the same word as the parent of a group that names none, so
// the two must stay equal.
inline constexpr std::string_view kPrimary = "Primary";
inline constexpr std::string_view kNotApplicable = "Not Applicable";
inline constexpr std::string_view kAccountingView = "Accounting Voucher View";
inline constexpr std::string_view kInvoiceView = "Invoice Voucher View";
// Holds the same text as kImportData further down. They are separate constants, so a change to one
// doesn't reach the other.
inline constexpr std::string_view kImportDataRequest = "Import Data";
inline constexpr std::string_view kVouchersReport = "Vouchers";
inline constexpr std::string_view kReplyContentType = "text/xml; charset=utf-8";
// Names no byte order, so a reader depends on the mark at the front of the body; ToUtf16WithBom
// writes FF FE, low byte first.
inline constexpr std::string_view kUtf16ContentType = "text/xml; charset=utf-16";

// The object counters Tally lists in an export's DESC/CMPINFO, in its order.
inline constexpr std::string_view kCmpInfoCounters[] = {"COMPANY",
                                                        "GROUP",
                                                        "LEDGER",
                                                        "COSTCATEGORY",
                                                        "COSTCENTRE",
                                                        "GODOWN",
                                                        "STOCKGROUP",
                                                        "STOCKCATEGORY",
                                                        "STOCKITEM",
                                                        "VOUCHERTYPE",
                                                        "CURRENCY",
                                                        "UNIT",
                                                        "BUDGET",
                                                        "CLIENTRULE",
                                                        "SERVERRULE",
                                                        "STATE",
                                                        "TDSRATE",
                                                        "TAXCLASSIFICATION",
                                                        "STCATEGORY",
                                                        "DEDUCTEETYPE",
                                                        "ATTENDANCETYPE",
                                                        "FBTCATEGORY",
                                                        "FBTASSESSEETYPE",
                                                        "TARIFFCLASSIFICATION",
                                                        "EXCISEDUTYCLASSIFICATION",
                                                        "SERIALNUMBER",
                                                        "ADJUSTMENTCLASSIFICATION",
                                                        "INCOMETAXSLAB",
                                                        "INCOMETAXCLASSIFICATION",
                                                        "LBTCLASSIFICATION",
                                                        "TAXUNIT",
                                                        "RETURNMASTER",
                                                        "GSTCLASSIFICATION",
                                                        "VOUCHERNUMBERSERIES",
                                                        "VOUCHER"};
// The leading blank belongs to the value: it is what TallyNumber gives for 1033.
inline constexpr std::string_view kLanguageId = " 1033";  // English, in Tally's number form

// --- Request words (compared ignoring case) ---
inline constexpr std::string_view kExport = "Export";
// Stands beside the longer kImportData because SameName compares whole names: "Import Data" does
// not match "Import", while "IMPORT" does.
inline constexpr std::string_view kImport = "Import";
inline constexpr std::string_view kImportData = "Import Data";
inline constexpr std::string_view kExportData = "Export Data";
inline constexpr std::string_view kCollection = "Collection";
// A whole word of its own as well, so neither "Import Data" nor "Export Data" matches it.
inline constexpr std::string_view kData = "Data";
inline constexpr std::string_view kVoucherRegister = "Voucher Register";
inline constexpr std::string_view kDayBook = "Day Book";
// The three action words are stored in one spelling; with case ignored, "CREATE" and "create" both
// match this one.
inline constexpr std::string_view kActionCreate = "Create";
inline constexpr std::string_view kActionAlter = "Alter";
inline constexpr std::string_view kActionDelete = "Delete";

// --- Control interface ---
inline constexpr std::string_view kControlNotFound = "no such control resource";
// This wording and its neighbours are the simulator's own, so they are not bound to Tally's bytes
// as the texts above are.
inline constexpr std::string_view kControlBadMethod = "method not allowed here";
// Quotes the command-line option by name, so it has to follow if that option is renamed.
inline constexpr std::string_view kControlNoDataFile = "no data file was given (--data)";

}  // namespace lr::sim::text
