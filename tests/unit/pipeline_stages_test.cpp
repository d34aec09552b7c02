// The readers of the voucher sync's Tally replies: voucher type check,
// duplicate filter, day-register conflict check and confirmation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/result.h"
#include "pipeline/stages.h"
#include "pipeline_fixtures.h"
#include "support/whole_reply.h"

namespace lr {
namespace {

using pipeline_test::CallError;
using pipeline_test::CollectionReply;
using pipeline_test::LineErrorReply;
using pipeline_test::RegisterReply;
using pipeline_test::Reply;
using pipeline_test::V;
using pipeline_test::VoucherTypeReply;

// The decoder's own error text for a body, so that the tests can check that
// it is passed on unchanged.
std::string DecodeError(const std::string& body) {
  // Needed just as a target for the decoder; its content is not looked at.
  Envelope e;
  const std::optional<std::string> err = SafeUnmarshal(body, e);
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string. If the body does decode, the failure is recorded and the
  // caller gets "".
  EXPECT_TRUE(err.has_value()) << "fixture was meant not to decode: " << body;
  return err.value_or("");
}

// Holds no tag at all, so it is neither a plain RESPONSE nor an envelope. The tables take its
// expected error from DecodeError, which keeps them independent of the decoder's wording.
const std::string kNotXml = "this is not xml";

// ---- Voucher type check ----------------------------------------------------

TEST(ProcessVoucherTypeCheckTest, Rules) {
  // The cases pin an order of precedence: the call's error, then a plain RESPONSE, then a decoding
  // error, then a LINEERROR, and last whether DATA's COLLECTION lists a voucher type. The RESPONSE
  // marker is looked for before the XML is decoded, so an envelope that contains one is reported
  // as text with the marker tags cut out, even though it lists Sales. The marker is
  // case-sensitive: <response> goes on to the decoder, which rejects it as a root element.
  struct Case {
    std::string name;
    TallyCallResult result;
    // The requested type does not decide the outcome: a collection that lists just Purchase, or
    // one entry without a name, passes for Sales. It serves the not-found message, where it
    // appears trimmed, including of a trailing no-break space.
    std::string type;
    // Empty means that the check passes.
    std::string want;
  } cases[] = {
      {"call_failed", CallError("dial tcp 127.0.0.1:2000: connection refused"), "Sales",
       "dial tcp 127.0.0.1:2000: connection refused"},
      {"call_error_wins_over_body",
       {VoucherTypeReply({"Sales"}), "reset by peer"},
       "Sales",
       "reset by peer"},
      {"plain_reply_entities_decoded_and_trimmed",
       Reply("  <RESPONSE>  Company &apos;A &amp; B&apos; is not open \n</RESPONSE>  "), "Sales",
       "Company 'A & B' is not open"},
      {"empty_plain_reply_passes", Reply("<RESPONSE></RESPONSE>"), "Sales", ""},
      {"plain_marker_inside_envelope",
       Reply("<ENVELOPE><BODY><DATA><COLLECTION><VOUCHERTYPE NAME=\"Sales\"/></COLLECTION>"
             "</DATA></BODY><RESPONSE>x</RESPONSE></ENVELOPE>"),
       "Sales",
       "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHERTYPE NAME=\"Sales\"/></COLLECTION>"
       "</DATA></BODY>x</ENVELOPE>"},
      {"lower_case_response_is_no_plain_reply", Reply("<response>oops</response>"), "Sales",
       "expected element type <ENVELOPE> but have <response>"},
      {"not_xml", Reply(kNotXml), "Sales", DecodeError(kNotXml)},
      {"empty_reply", Reply(""), "Sales", "EOF"},
      {"line_error", Reply(LineErrorReply("Could not find Company 'X'")), "Sales",
       "Could not find Company 'X'"},
      // Tally wraps some plain errors in LINEERROR: the line error's text.
      {"response_of_a_line_error",
       Reply("<RESPONSE>\r\n <LINEERROR>Could not find Report &apos;List of Voucher "
             "Types&apos;!</LINEERROR>\r\n</RESPONSE>\r\n"),
       "Sales", "Could not find Report 'List of Voucher Types'!"},
      // Import counters are no answer to an export: the plain reply's text.
      {"response_of_import_counters",
       Reply("<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS></RESPONSE>"), "Sales",
       "<CREATED>1</CREATED><ERRORS>0</ERRORS>"},
      // The Import screen as XML: an ENVELOPE without a collection.
      {"import_screen",
       Reply("<ENVELOPE><LONGPROMPT>Import data</LONGPROMPT><IMPORTPATH>C:\\Data"
             "</IMPORTPATH></ENVELOPE>"),
       "Sales", "voucher type 'Sales' not found"},
      {"listed_same_name", Reply(VoucherTypeReply({"Sales"})), "Sales", ""},
      {"listed_other_case", Reply(VoucherTypeReply({"sales"})), "Sales", ""},
      {"listed_other_name", Reply(VoucherTypeReply({"Purchase"})), "Sales", ""},
      {"listed_without_name", Reply(VoucherTypeReply({""})), "Sales", ""},
      {"listed_several", Reply(VoucherTypeReply({"Sales", "Sales 2"})), "Sales", ""},
      {"empty_collection", Reply(VoucherTypeReply({})), "Sales", "voucher type 'Sales' not found"},
      {"no_collection",
       Reply("<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA></DATA></BODY></ENVELOPE>"),
       "Sales", "voucher type 'Sales' not found"},
      {"requested_type_trimmed_in_message", Reply(VoucherTypeReply({})), " \t Sales \u00a0",
       "voucher type 'Sales' not found"},
      // Only the COLLECTION in DATA counts.
      {"types_only_in_importdata",
       Reply("<ENVELOPE><BODY><DATA></DATA><IMPORTDATA><COLLECTION><VOUCHERTYPE NAME=\"Sales\"/>"
             "</COLLECTION></IMPORTDATA></BODY></ENVELOPE>"),
       "Sales", "voucher type 'Sales' not found"},
  };
  for (const auto& c : cases) {
    const ResultMap got = ProcessVoucherTypeCheck(c.result, c.type);
    EXPECT_EQ(got.Error, c.want) << c.name;
    // The status is 0 even for a type that was found. A caller has to read the pass from the empty
    // error.
    EXPECT_EQ(got.Status, 0) << c.name;
    EXPECT_EQ(got, simpleOutput(0, c.want)) << c.name;
  }
}

// ---- Duplicate filter ------------------------------------------------------

// The REMOTEIDs of the hits, which name them in these fixtures.
std::vector<std::string> HitIDs(const FilterHits& h) {
  // Keeps the order of the hits, which the comparisons in the tests depend on. A voucher without a
  // REMOTEID would give an empty string here.
  std::vector<std::string> ids;
  for (const auto& v : h.Hits) ids.push_back(v.RemoteID);
  return ids;
}

// A voucher is kept when its trimmed number equals the requested one byte for byte and its trimmed
// type equals the requested one without regard to case. An empty requested value does not
// restrict. If nothing is kept, all vouchers of the COLLECTION are returned instead: for INV-1 and
// Sales, a collection of inv-1/Sales and INV-1/Receipt has no match, so both come back as hits. An
// empty result therefore needs more than a mismatch.
TEST(FilteredCollectionHitsTest, Rules) {
  // Its one voucher does not match INV-1 and lies outside a COLLECTION, so there is nothing to
  // fall back on and no hit is expected.
  const std::string messagesOnly = "<ENVELOPE><BODY><DATA><TALLYMESSAGE>" +
                                   pipeline_test::VoucherXml({"INV-9", "Sales", "", "m1"}) +
                                   "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  // Neither voucher matches INV-1. The fallback returns c1 from the COLLECTION and leaves out m1
  // from the message.
  const std::string collectionAndMessages =
      "<ENVELOPE><BODY><DATA><COLLECTION>" +
      pipeline_test::VoucherXml({"INV-8", "Sales", "", "c1"}) + "</COLLECTION><TALLYMESSAGE>" +
      pipeline_test::VoucherXml({"INV-9", "Sales", "", "m1"}) +
      "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  // Here the voucher in the message does match, so m1 is the one hit and the fallback is not used.
  // The filter looks at both places, the fallback at the COLLECTION alone.
  const std::string keptFromMessages = "<ENVELOPE><BODY><DATA><COLLECTION>" +
                                       pipeline_test::VoucherXml({"INV-8", "Sales", "", "c1"}) +
                                       "</COLLECTION><TALLYMESSAGE>" +
                                       pipeline_test::VoucherXml({"INV-1", "Sales", "", "m1"}) +
                                       "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  struct Case {
    std::string name;
    TallyCallResult result;
    // Type matching uses Unicode simple case folding: U+017F, the long s, folds to s, so a voucher
    // type written with it matches SALES. Lowercasing ASCII letters alone would miss it.
    std::string number, type;
    // REMOTEIDs in the order in which the vouchers stand in the reply.
    std::vector<std::string> wantHits;
    // No hits together with an empty error means that Tally answered and listed no voucher to
    // return; an empty plain reply reads the same way. A failed call or a LINEERROR gives no hits
    // too, so the error has to be looked at before the hits are counted.
    std::string wantError;
  } cases[] = {
      {"call_failed", CallError("connection refused"), "INV-1", "Sales", {}, "connection refused"},
      {"plain_reply",
       Reply("<RESPONSE>Unknown Request</RESPONSE>"),
       "INV-1",
       "Sales",
       {},
       "Unknown Request"},
      {"empty_plain_reply_reads_as_no_hit",
       Reply("<RESPONSE></RESPONSE>"),
       "INV-1",
       "Sales",
       {},
       ""},
      {"not_xml", Reply(kNotXml), "INV-1", "Sales", {}, DecodeError(kNotXml)},
      {"line_error", Reply(LineErrorReply("bad filter")), "INV-1", "Sales", {}, "bad filter"},
      {"no_vouchers", Reply(CollectionReply({})), "INV-1", "Sales", {}, ""},
      {"one_match",
       Reply(CollectionReply({{"INV-1", "Sales", "20240115", "a"}})),
       "INV-1",
       "Sales",
       {"a"},
       ""},
      {"two_matches",
       Reply(CollectionReply({{"INV-1", "Sales", "", "a"}, {"INV-1", "Sales", "", "b"}})),
       "INV-1",
       "Sales",
       {"a", "b"},
       ""},
      {"type_ignores_case",
       Reply(CollectionReply({{"INV-1", "SALES", "", "a"}, {"INV-1", "Receipt", "", "b"}})),
       "INV-1",
       "sales",
       {"a"},
       ""},
      {"type_simple_case_folding",
       Reply(CollectionReply({{"INV-1", "\u017fales", "", "a"}, {"INV-1", "Receipt", "", "b"}})),
       "INV-1",
       "SALES",
       {"a"},
       ""},
      {"number_exact",
       Reply(CollectionReply({{"INV-1", "Sales", "", "a"}, {"inv-1", "Sales", "", "b"}})),
       "INV-1",
       "Sales",
       {"a"},
       ""},
      {"values_trimmed",
       Reply(CollectionReply({{" INV-1\n", "\tSales ", "", "a"}, {"INV-2", "Sales", "", "b"}})),
       " INV-1 ",
       " Sales ",
       {"a"},
       ""},
      {"empty_request_values_keep_all",
       Reply(CollectionReply({{"INV-1", "Sales", "", "a"}, {"X", "Y", "", "b"}})),
       "",
       "",
       {"a", "b"},
       ""},
      // Nothing passes the local filter: the collection's vouchers stand.
      {"none_kept_collection_stands",
       Reply(CollectionReply({{"inv-1", "Sales", "", "a"}, {"INV-1", "Receipt", "", "b"}})),
       "INV-1",
       "Sales",
       {"a", "b"},
       ""},
      {"none_kept_one_listed",
       Reply(CollectionReply({{"INV-7", "Sales", "", "a"}})),
       "INV-1",
       "Sales",
       {"a"},
       ""},
      {"none_kept_no_collection", Reply(messagesOnly), "INV-1", "Sales", {}, ""},
      {"none_kept_only_collection_vouchers",
       Reply(collectionAndMessages),
       "INV-1",
       "Sales",
       {"c1"},
       ""},
      {"kept_from_messages", Reply(keptFromMessages), "INV-1", "Sales", {"m1"}, ""},
  };
  for (const auto& c : cases) {
    const FilterHits got = FilteredCollectionHits(c.result, c.number, c.type);
    EXPECT_EQ(HitIDs(got), c.wantHits) << c.name;
    EXPECT_EQ(got.Error, c.wantError) << c.name;
  }
}

TEST(FilteredCollectionHitsTest, HitsAreWholeVouchers) {
  const FilterHits got = FilteredCollectionHits(
      Reply(CollectionReply({{"INV-1", "Sales", "20240115", "a"}})), "INV-1", "Sales");
  // Stops the test here if the count is wrong, since the lines below index the first hit.
  ASSERT_EQ(got.Hits.size(), 1u);
  // The date stays in Tally's eight-digit form; the dashes seen in the conflict messages are not
  // put into the voucher.
  EXPECT_EQ(got.Hits[0].Date, "20240115");
  EXPECT_EQ(got.Hits[0].VoucherNumber, "INV-1");
  EXPECT_EQ(got.Hits[0].VoucherType, "Sales");
}

// ---- Day-register conflict check -------------------------------------------

TEST(ProcessVoucherDupTest, Rules) {
  // The message comes before the COLLECTION in the text, yet the voucher of the COLLECTION, dated
  // 2024-02-02, is the one expected in the error. Register order thus means the COLLECTION first
  // and the messages after it, not the order in the document.
  const std::string firstInRegisterOrder =
      "<ENVELOPE><BODY><DATA><TALLYMESSAGE>" +
      pipeline_test::VoucherXml({"INV-1", "Sales", "20240101", "msg"}) +
      "</TALLYMESSAGE><COLLECTION>" +
      pipeline_test::VoucherXml({"INV-1", "Sales", "20240202", "col"}) +
      "</COLLECTION></DATA></BODY></ENVELOPE>";
  // A conflict is a voucher with the same number, the same type in any case, and a REMOTEID that
  // is present and differs from the caller's uuid. A voucher without a REMOTEID is let through,
  // because it cannot be shown to be someone else's. Finding the caller's own voucher does not end
  // the search: with u1 and u3 under the same number, u1 still gets the conflict with u3.
  struct Case {
    std::string name;
    TallyCallResult result;
    // The uuid is trimmed and then compared byte for byte, so U1 is another voucher than u1. An
    // empty uuid owns nothing, which makes a matching voucher with a REMOTEID a conflict.
    std::string number, type, uuid;
    // The message names type and date as the found voucher has them, with Unknown for a missing
    // one. The date is trimmed first and, if exactly eight bytes remain, cut 4-2-2 without a look
    // at its content: " 20240115 " becomes 2024-01-15 and ABCDEFGH becomes ABCD-EF-GH, while the
    // seven bytes of 2024011 stay as they are.
    std::string want;
  } cases[] = {
      {"call_failed", CallError("connection reset"), "INV-1", "Sales", "u1", "connection reset"},
      {"plain_reply", Reply("<RESPONSE>No company</RESPONSE>"), "INV-1", "Sales", "u1",
       "No company"},
      {"not_xml", Reply(kNotXml), "INV-1", "Sales", "u1", DecodeError(kNotXml)},
      {"line_error", Reply(LineErrorReply("bad report")), "INV-1", "Sales", "u1", "bad report"},
      {"empty_register", Reply(RegisterReply({})), "INV-1", "Sales", "u1", ""},
      {"own_voucher_is_an_edit", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}})),
       "INV-1", "Sales", "u1", ""},
      {"other_remoteid_conflicts", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u2"}})),
       "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"remoteid_as_element",
       Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u2", /*remoteIDAsElement=*/true}})),
       "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"no_remoteid_passes", Reply(RegisterReply({{"INV-1", "Sales", "20240115", ""}})), "INV-1",
       "Sales", "u1", ""},
      {"other_type_passes", Reply(RegisterReply({{"INV-1", "Receipt", "20240115", "u2"}})), "INV-1",
       "Sales", "u1", ""},
      {"type_case_differs_conflicts_named_as_written",
       Reply(RegisterReply({{"INV-1", "SALES", "20240115", "u2"}})), "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'SALES' on 2024-01-15"},
      {"number_case_differs_passes", Reply(RegisterReply({{"inv-1", "Sales", "20240115", "u2"}})),
       "INV-1", "Sales", "u1", ""},
      {"uuid_case_differs_conflicts", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "U1"}})),
       "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"own_voucher_beside_conflict",
       Reply(RegisterReply(
           {{"INV-1", "Sales", "20240115", "u1"}, {"INV-1", "Sales", "20240115", "u3"}})),
       "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"date_not_eight_bytes_unchanged",
       Reply(RegisterReply({{"INV-1", "Sales", "2024-01-15", "u2"}})), "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"date_seven_bytes_unchanged", Reply(RegisterReply({{"INV-1", "Sales", "2024011", "u2"}})),
       "INV-1", "Sales", "u1", "duplicate voucher number INV-1 in voucher type 'Sales' on 2024011"},
      {"date_eight_bytes_any_content", Reply(RegisterReply({{"INV-1", "Sales", "ABCDEFGH", "u2"}})),
       "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on ABCD-EF-GH"},
      {"date_trimmed_then_formatted",
       Reply(RegisterReply({{"INV-1", "Sales", " 20240115 ", "u2"}})), "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
      {"date_missing_unknown", Reply(RegisterReply({{"INV-1", "Sales", "", "u2"}})), "INV-1",
       "Sales", "u1", "duplicate voucher number INV-1 in voucher type 'Sales' on Unknown"},
      {"type_missing_unknown", Reply(RegisterReply({{"INV-1", "", "20240115", "u2"}})), "INV-1", "",
       "u1", "duplicate voucher number INV-1 in voucher type 'Unknown' on 2024-01-15"},
      {"first_in_register_order_named", Reply(firstInRegisterOrder), "INV-1", "Sales", "u1",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-02-02"},
      {"request_values_trimmed", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}})),
       " INV-1 ", "\tSales\n", " u1 ", ""},
      {"empty_uuid_owns_nothing", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}})),
       "INV-1", "Sales", "",
       "duplicate voucher number INV-1 in voucher type 'Sales' on 2024-01-15"},
  };
  for (const auto& c : cases) {
    const ResultMap got = ProcessVoucherDup(c.result, c.number, c.type, c.uuid);
    // The status is 0 with and without a conflict, so the empty error alone lets the sync go on.
    EXPECT_EQ(got, simpleOutput(0, c.want)) << c.name << ": got error '" << got.Error << "'";
  }
}

// ---- Confirmation ------------------------------------------------------------

// A register of several years, as a Day Book of a company that restarts its
// numbers every financial year: Purchase no. 1 stands in three years under
// three REMOTEIDs. Only the REMOTEID tells the caller's own voucher apart.
TEST(MultiYearRegisterTest, RecurringNumbersAreToldApartByRemoteId) {
  // LR_TESTDATA_DIR has to be defined by the build. Binary mode keeps the line ends of the
  // recorded register as they are on Windows too.
  std::ifstream in(std::string(LR_TESTDATA_DIR) + "/gateway/register_multiyear.xml",
                   std::ios::binary);
  // Without this stop, a missing file would be read as an empty body, and the cases below would
  // fail with a misleading EOF error.
  ASSERT_TRUE(in.good());
  const TallyCallResult reg = Reply(std::string(std::istreambuf_iterator<char>(in), {}));

  // The filter gets neither a date nor a uuid, so it cannot tell the years apart and returns all
  // three Purchase vouchers. The lower-case type also checks matching without regard to case on a
  // real-sized register.
  const FilterHits hits = FilteredCollectionHits(reg, "1", "purchase");
  EXPECT_EQ(hits.Error, "");
  std::vector<std::string> dates;
  // Joins date and REMOTEID so that one comparison checks the order of the hits and which REMOTEID
  // belongs to which year.
  for (const TallyVoucher& v : hits.Hits) dates.push_back(v.Date + " " + v.RemoteID);
  EXPECT_EQ(dates, (std::vector<std::string>{"20210401 9e4f-0001-2021", "20220401 9e4f-0001-2022",
                                             "20230401 9e4f-0001-2023"}));

  // Both functions read the same register but ask different questions. With uuid 9e4f-0001-2022,
  // the conflict check passes over the caller's own voucher and names the first other one, of
  // 2021-04-01; with 9e4f-0001-2021 that first one is the caller's own, so 2022-04-01 is named.
  // The confirmation looks for the caller's voucher alone and succeeds in both cases.
  struct Case {
    const char* name;
    std::string number;
    std::string type;
    std::string uuid;
    // Neither function is given a date, so a number used again in another year counts as a
    // conflict here. A caller that wants one day checked has to pass a register limited to that
    // day.
    std::string wantDup;
    // Fails in the last case alone: no Purchase voucher with number 1 has that uuid, so there is a
    // conflict and no confirmation.
    ResultMap wantConfirm;
  } cases[] = {
      {"the 2022 voucher: 2021's conflicts first", "1", "Purchase", "9e4f-0001-2022",
       "duplicate voucher number 1 in voucher type 'Purchase' on 2021-04-01", simpleOutput(1, "")},
      {"the 2021 voucher: 2022's conflicts", "1", "Purchase", "9e4f-0001-2021",
       "duplicate voucher number 1 in voucher type 'Purchase' on 2022-04-01", simpleOutput(1, "")},
      {"Sales no. 1 of 2022", "1", "sales", "9e4f-0003-2022",
       "duplicate voucher number 1 in voucher type 'Sales' on 2021-04-01", simpleOutput(1, "")},
      {"a number held once", "2", "Purchase", "9e4f-0002-2022", "", simpleOutput(1, "")},
      {"a uuid of another type", "1", "Purchase", "9e4f-0002-2021",
       "duplicate voucher number 1 in voucher type 'Purchase' on 2021-04-01",
       simpleOutput(0, "voucher 1 with given uuid not found in voucher type 'Purchase'")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessVoucherDup(reg, c.number, c.type, c.uuid), simpleOutput(0, c.wantDup))
        << c.name;
    EXPECT_EQ(ProcessVoucherConfirm(reg, c.number, c.type, c.uuid), c.wantConfirm) << c.name;
  }
}

// Confirmation needs one voucher that agrees in number, type and REMOTEID at once; the type may
// differ in case, the other two may not. Other vouchers beside it do no harm.
TEST(ProcessVoucherConfirmTest, Rules) {
  // Also the expected text for requests padded with blanks, since the message is built from the
  // trimmed number and type.
  const std::string notFound = "voucher INV-1 with given uuid not found in voucher type 'Sales'";
  // Puts the voucher into a TALLYMESSAGE directly under DATA, while RegisterReply puts it under
  // IMPORTDATA's REQUESTDATA. It has to be found in either place.
  const std::string inDataMessages =
      "<ENVELOPE><BODY><DATA><TALLYMESSAGE>" +
      pipeline_test::VoucherXml({"INV-1", "Sales", "20240115", "u1"}) +
      "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  struct Case {
    std::string name;
    // The error of a failed call is passed on with its outer blanks, unlike the text of a plain
    // reply, which the type check shows to be trimmed. An empty plain reply counts as a register
    // without vouchers, so here it ends in the not-found error, whereas the type check lets it
    // pass.
    TallyCallResult result;
    // An empty number or type does not restrict, so with both empty the uuid alone picks u1 out of
    // two vouchers. An empty uuid confirms nothing, not even a voucher that has no REMOTEID
    // itself. If the type is empty and the uuid is not found, the message takes the type of the
    // first voucher with that number, Journal before Receipt in the case here, or Unknown if there
    // is none.
    std::string number, type, uuid;
    // 1 when the voucher was found, otherwise 0. Unlike the earlier checks, this one reports
    // success through the status.
    int64_t wantStatus;
    // Empty exactly where the status is 1: an unconfirmed voucher comes with a reason in these
    // cases.
    std::string wantError;
  } cases[] = {
      {"present", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}})), "INV-1", "Sales",
       "u1", 1, ""},
      {"present_among_others",
       Reply(RegisterReply({{"INV-0", "Sales", "20240115", "u0"},
                            {"INV-1", "Sales", "20240115", "u1"},
                            {"INV-2", "Sales", "20240115", "u2"}})),
       "INV-1", "Sales", "u1", 1, ""},
      {"present_remoteid_element",
       Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1", true}})), "INV-1", "Sales", "u1",
       1, ""},
      {"present_in_data_messages", Reply(inDataMessages), "INV-1", "Sales", "u1", 1, ""},
      {"type_any_case", Reply(RegisterReply({{"INV-1", "sALES", "20240115", "u1"}})), "INV-1",
       "Sales", "u1", 1, ""},
      {"request_values_trimmed", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}})),
       "  INV-1", "Sales\t", "\nu1 ", 1, ""},
      {"other_remoteid", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u2"}})), "INV-1",
       "Sales", "u1", 0, notFound},
      {"other_type", Reply(RegisterReply({{"INV-1", "Journal", "20240115", "u1"}})), "INV-1",
       "Sales", "u1", 0, notFound},
      {"remoteid_case_differs", Reply(RegisterReply({{"INV-1", "Sales", "20240115", "U1"}})),
       "INV-1", "Sales", "u1", 0, notFound},
      {"number_case_differs", Reply(RegisterReply({{"inv-1", "Sales", "20240115", "u1"}})), "INV-1",
       "Sales", "u1", 0, notFound},
      {"empty_register", Reply(RegisterReply({})), "INV-1", "Sales", "u1", 0, notFound},
      {"message_uses_trimmed_number", Reply(RegisterReply({})), " INV-1 ", " Sales ", "u1", 0,
       notFound},
      {"empty_uuid_confirms_nothing", Reply(RegisterReply({{"INV-1", "Sales", "20240115", ""}})),
       "INV-1", "Sales", "", 0, notFound},
      {"empty_type_takes_found_type",
       Reply(RegisterReply(
           {{"INV-1", "Journal", "20240115", "u2"}, {"INV-1", "Receipt", "20240115", "u3"}})),
       "INV-1", "", "u1", 0, "voucher INV-1 with given uuid not found in voucher type 'Journal'"},
      {"empty_type_nothing_found_unknown", Reply(RegisterReply({})), "INV-1", "", "u1", 0,
       "voucher INV-1 with given uuid not found in voucher type 'Unknown'"},
      {"empty_number_and_type_match_any",
       Reply(RegisterReply({{"X", "Y", "20240115", "u0"}, {"INV-1", "Sales", "20240115", "u1"}})),
       "", "", "u1", 1, ""},
      {"call_failed", CallError("connection refused"), "INV-1", "Sales", "u1", 0,
       "connection refused"},
      {"call_failed_untrimmed", CallError(" connection refused "), "INV-1", "Sales", "u1", 0,
       " connection refused "},
      {"plain_reply", Reply("<RESPONSE>Company not loaded</RESPONSE>"), "INV-1", "Sales", "u1", 0,
       "Company not loaded"},
      {"empty_plain_reply_finds_nothing", Reply("<RESPONSE></RESPONSE>"), "INV-1", "Sales", "u1", 0,
       notFound},
      {"not_xml", Reply(kNotXml), "INV-1", "Sales", "u1", 0, DecodeError(kNotXml)},
      {"empty_reply", Reply(""), "INV-1", "Sales", "u1", 0, "EOF"},
      {"line_error", Reply(LineErrorReply("report failed")), "INV-1", "Sales", "u1", 0,
       "report failed"},
  };
  for (const auto& c : cases) {
    const ResultMap got = ProcessVoucherConfirm(c.result, c.number, c.type, c.uuid);
    // Compares status and error together, so a status of 1 that still carries an error text fails
    // as well.
    EXPECT_EQ(got, simpleOutput(c.wantStatus, c.wantError))
        << c.name << ": got status " << got.Status << " error '" << got.Error << "'";
  }
}

}  // namespace
}  // namespace lr
