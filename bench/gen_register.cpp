// Writes a synthetic Voucher Register reply of about the given size, the way
// Tally answers a "Voucher Register" export: an ENVELOPE whose IMPORTDATA's
// REQUESTDATA holds one TALLYMESSAGE per voucher.
//
//   bench-gen SIZE_BYTES OUT_FILE [SEED]
//
// Each voucher is 2 to 6 KB: a REMOTEID attribute (a few carry it as a child
// element instead), the header fields, ledger entries with their empty
// allocation lists, "&#4; Not Applicable" references, numbers with a leading
// blank, some non-ASCII party and ledger names, "&amp;" in names, UDF: user
// fields, and the ERP key in one of three ways: a UDF:TORVERPKEY.LIST (most
// vouchers synced by an ERP), a TORVERPKEY nested in a ledger entry (found
// only by the pattern search), or none at all (vouchers keyed in by hand).
//
// It prints the size, the voucher count and the last voucher as the decode
// benchmark's probe: "probe NUMBER|TYPE|REMOTEID|DATE".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The one source of randomness: every drawn value comes from this generator, and main seeds it
// before the first draw. The same build with the same size and seed therefore writes the same
// file. Adding, removing or reordering a draw changes everything drawn after it.
std::mt19937_64 rng;

// Gives an index from 0 to n - 1, both ends included. n must not be zero, since n - 1 would wrap
// around to the largest size_t.
size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
// Draws from 1 to 100, so 0 is never true, 100 is always true, and Chance(5) holds for the five
// values 1 to 5.
bool Chance(int percent) { return Between(1, 100) <= percent; }

// These texts go into the XML as they stand, with no escaping step, so an ampersand has to be
// written here as "&amp;". The same holds for the ledger names and narrations.
const std::vector<std::string> kParties = {
    "Sharma Traders",           "Śrī Gaṇeśa Enterprises",   "मेसर्स शर्मा एंड संस",
    "Café Ñandú Exports",       "Rāmakṛṣṇa &amp; Co.",      "தமிழ் Stores Pvt. Ltd.",
    "Mehta Steel &amp; Alloys", "Patel Brothers",           "Kolkata Jute Mills",
    "Gupta Electricals",        "Zürich Instruments India", "ಬೆಂಗಳೂರು Silk House",
};

const std::vector<std::string> kLedgers = {
    "Sales Account",       "Purchase Account",   "HDFC Current A/c", "Cash",
    "Output CGST 9%",      "Output SGST 9%",     "Input IGST 18%",   "Freight Inward",
    "Discount Allowed",    "Round Off",          "TDS Payable 194C", "Bank Charges",
    "Śrī Gaṇeśa Debtors",  "Rent &amp; Rates",   "Salaries",         "कार्यालय व्यय",
    "Printing Stationery", "Telephone Expenses",
};

// The first two bytes of a type start the voucher number, so names have to be at least that long
// and begin with ASCII letters, or substr could cut a character in half.
const std::vector<std::string> kTypes = {"Sales",   "Purchase", "Payment",
                                         "Receipt", "Journal",  "Contra"};

const std::vector<std::string> kNarrations = {
    "Being goods sold as per invoice",
    "Being payment made against bill",
    "Annual maintenance charges — ₹ paid by NEFT",
    "माल की बिक्री बिल के अनुसार",
    "Freight &amp; cartage for the month",
    "Being amount received towards advance",
    "Adjustment of TDS deducted",
    "",
};

const std::vector<std::string> kFlags = {
    "ISDELETED",         "ISSECURITYONWHENENTERED",
    "ASORIGINAL",        "AUDITED",
    "ISCOMMONPARTY",     "FORJOBCOSTING",
    "ISOPTIONAL",        "USEFOREXCISE",
    "ISFORJOBWORKIN",    "ALLOWCONSUMPTION",
    "USEFORINTEREST",    "USEFORGAINLOSS",
    "USEFORCOMPOUND",    "USEFORSERVICETAX",
    "ISSYSTEM",          "ISFETCHEDONLY",
    "ISGSTOVERRIDDEN",   "ISCANCELLED",
    "ISONHOLD",          "ISSUMMARY",
    "ISECOMMERCESUPPLY", "ISBOENOTAPPLICABLE",
    "ISEXCISEVOUCHER",   "HASCASHFLOW",
    "ISPOSTDATED",       "USETRACKINGNUMBER",
    "ISINVOICE",         "MFGJOURNAL",
    "HASDISCOUNTS",      "ASPAYSLIP",
    "ISCOSTCENTRE",      "ISSTXNONREALIZEDVCH",
};

const std::vector<std::string> kEmptyEntryLists = {
    "SERVICETAXDETAILS.LIST",     "BANKALLOCATIONS.LIST",
    "BILLALLOCATIONS.LIST",       "INTERESTCOLLECTION.LIST",
    "OLDAUDITENTRIES.LIST",       "ACCOUNTAUDITENTRIES.LIST",
    "AUDITENTRIES.LIST",          "INPUTCRALLOCS.LIST",
    "DUTYHEADDETAILS.LIST",       "EXCISEDUTYHEADDETAILS.LIST",
    "RATEDETAILS.LIST",           "SUMMARYALLOCS.LIST",
    "STPYMTDETAILS.LIST",         "EXCISEPAYMENTALLOCATIONS.LIST",
    "TAXBILLALLOCATIONS.LIST",    "TAXOBJECTALLOCATIONS.LIST",
    "TDSEXPENSEALLOCATIONS.LIST", "VATSTATUTORYDETAILS.LIST",
    "COSTTRACKALLOCATIONS.LIST",  "REFVOIDEDINVOICEDETAILS.LIST",
    "VATITCDETAILS.LIST",         "ADVANCETAXDETAILS.LIST",
};

// Pads with zeros to at least the given width: Hex(255, 8) gives "000000ff". A value needing more
// digits is written in full, not cut.
std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Always a positive amount with two decimals, such as "1204.07"; the caller puts the minus sign in
// front for a debit.
std::string Amount() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%02d", Between(1, 250000), Between(0, 99));
  return buf;
}

struct Probe {
  std::string number, type, remoteid, date;
};

// One voucher, indented as Tally indents it.
std::string Voucher(uint64_t serial, const std::string& company_guid, Probe& probe) {
  const std::string type = kTypes[Pick(kTypes.size())];
  // The serial makes this id unique within a file. The decode benchmark relies on that: it exits
  // with an error unless exactly one voucher carries the probe's id.
  const std::string guid = company_guid + "-" + Hex(serial, 8);
  const std::string remoteid = guid;
  // Days run from 01 to 28 and start over: serial 8 gives 20250809, serial 9 gives 20250810,
  // serial 28 gives 20250801. The zero is added while the remainder is below 9, because the day is
  // the remainder plus one.
  const std::string date =
      "202508" + std::string(serial % 28 < 9 ? "0" : "") + std::to_string(serial % 28 + 1);
  const std::string number = type.substr(0, 2) + "/25-26/" + std::to_string(serial);
  const bool id_as_element = Chance(5);
  // Drawn once and tested twice below, so the nested key and the key list exclude each other.
  const int key_style = Between(1, 100);  // 1-60 list, 61-75 nested, rest none
  probe = {number, type, remoteid, date};

  std::string v;
  v.reserve(6 * 1024);
  v += "    <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\n";
  v += "     <VOUCHER";
  // The id is written either here or as the child element further down, never in both places.
  if (!id_as_element) v += " REMOTEID=\"" + remoteid + "\"";
  v += " VCHKEY=\"" + company_guid + "-0000b32e:" + Hex(serial, 8) + "\" VCHTYPE=\"" + type +
       "\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\">\n";
  v += "      <OLDAUDITENTRYIDS.LIST TYPE=\"Number\">\n"
       "       <OLDAUDITENTRYIDS>-1</OLDAUDITENTRYIDS>\n"
       "      </OLDAUDITENTRYIDS.LIST>\n";
  if (id_as_element) v += "      <REMOTEID>" + remoteid + "</REMOTEID>\n";
  v += "      <DATE>" + date + "</DATE>\n";
  v += "      <VCHSTATUSDATE>" + date + "</VCHSTATUSDATE>\n";
  v += "      <GUID>" + guid + "</GUID>\n";
  v += "      <NARRATION>" + kNarrations[Pick(kNarrations.size())] + "</NARRATION>\n";
  v += "      <VOUCHERTYPENAME>" + type + "</VOUCHERTYPENAME>\n";
  const std::string party = kParties[Pick(kParties.size())];
  v += "      <PARTYNAME>" + party + "</PARTYNAME>\n";
  v += "      <PARTYLEDGERNAME>" + party + "</PARTYLEDGERNAME>\n";
  v += "      <VOUCHERNUMBER>" + number + "</VOUCHERNUMBER>\n";
  v += "      <CMPGSTREGISTRATIONTYPE>Regular</CMPGSTREGISTRATIONTYPE>\n";
  v += "      <NUMBERINGSTYLE>Auto Retain</NUMBERINGSTYLE>\n";
  // The reference is written out literally. XML 1.0 does not allow this control character even as
  // a reference, which is why the benchmark strips such references from expat's copy.
  v += "      <CSTFORMISSUETYPE>&#4; Not Applicable</CSTFORMISSUETYPE>\n";
  v += "      <CSTFORMRECVTYPE>&#4; Not Applicable</CSTFORMRECVTYPE>\n";
  v += "      <FBTPAYMENTTYPE>Default</FBTPAYMENTTYPE>\n";
  v += "      <PERSISTEDVIEW>Accounting Voucher View</PERSISTEDVIEW>\n";
  v += "      <VCHGSTCLASS>&#4; Not Applicable</VCHGSTCLASS>\n";
  v += "      <VOUCHERTYPEORIGNAME>" + type + "</VOUCHERTYPEORIGNAME>\n";
  // Gives 2 to 7 flags, taken from the front of kFlags in order, so no flag repeats within a
  // voucher and the list needs at least seven entries.
  const size_t nflags = 2 + Pick(6);
  for (size_t i = 0; i < nflags; ++i) {
    v += "      <" + kFlags[i] + ">No</" + kFlags[i] + ">\n";
  }
  v += "      <EFFECTIVEDATE>" + date + "</EFFECTIVEDATE>\n";
  v += "      <ALTERID> " + std::to_string(serial * 3 + 7) + "</ALTERID>\n";
  v += "      <MASTERID> " + std::to_string(serial + 1) + "</MASTERID>\n";
  v += "      <VOUCHERKEY>" + std::to_string(197568495616ull + serial * 8) + "</VOUCHERKEY>\n";
  // Ledger entries and their empty allocation lists fill the voucher up to
  // a size drawn between 2 and 6 KB (less what still comes after them).
  const size_t size_goal = static_cast<size_t>(Between(2048, 6144)) - 560;
  const bool nested_key = key_style > 60 && key_style <= 75;
  // Two entries are written whatever the size, so the entry with index 1, which carries the nested
  // key, always exists. The size is tested only between entries, so the last one may run past the
  // goal.
  for (int e = 0; e < 2 || v.size() < size_goal; ++e) {
    v += "      <ALLLEDGERENTRIES.LIST>\n";
    v += "       <LEDGERNAME>" + kLedgers[Pick(kLedgers.size())] + "</LEDGERNAME>\n";
    v += "       <GSTCLASS>&#4; Not Applicable</GSTCLASS>\n";
    // The first entry is the party's debit, marked "Yes" with a negative amount; the others are
    // positive. Amounts are drawn independently and need not balance.
    const bool debit = e == 0;
    v +=
        std::string("       <ISDEEMEDPOSITIVE>") + (debit ? "Yes" : "No") + "</ISDEEMEDPOSITIVE>\n";
    v += "       <ISPARTYLEDGER>" + std::string(e == 0 ? "Yes" : "No") + "</ISPARTYLEDGER>\n";
    v += "       <AMOUNT>" + std::string(debit ? "-" : "") + Amount() + "</AMOUNT>\n";
    if (nested_key && e == 1) {
      v += "       <UDF:TORVERPKEY DESC=\"`TorvErpKey`\">ERP-" + std::to_string(serial) +
           "</UDF:TORVERPKEY>\n";
    }
    for (const auto& l : kEmptyEntryLists) {
      // Stops padding once the goal is reached; from the second entry on, that also ends the outer
      // loop.
      if (v.size() >= size_goal) break;
      if (Chance(30)) v += "       <" + l + ">       </" + l + ">\n";
    }
    v += "      </ALLLEDGERENTRIES.LIST>\n";
  }
  if (Chance(40)) {
    v += "      <UDF:PKT.LIST DESC=\"`PKT`\" ISLIST=\"YES\" TYPE=\"Quantity\" INDEX=\"1012\">\n"
         "       <UDF:PKT DESC=\"`PKT`\"> " +
         std::to_string(Between(1, 400)) +
         " Pkt</UDF:PKT>\n"
         "      </UDF:PKT.LIST>\n";
  }
  if (key_style <= 60) {
    v += "      <UDF:TORVERPKEY.LIST DESC=\"`TorvErpKey`\" ISLIST=\"YES\" TYPE=\"String\" "
         "INDEX=\"1001\">\n"
         "       <UDF:TORVERPKEY DESC=\"`TorvErpKey`\">ERP-" +
         std::to_string(serial) +
         "</UDF:TORVERPKEY>\n"
         "      </UDF:TORVERPKEY.LIST>\n";
  }
  v += "     </VOUCHER>\n";
  v += "    </TALLYMESSAGE>\n";
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench-gen SIZE_BYTES OUT_FILE [SEED]\n";
    return 2;
  }
  const size_t target = std::strtoull(argv[1], nullptr, 10);
  rng.seed(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20250802);
  // The mask keeps 48 bits, exactly the 12 hex digits of a GUID's last group.
  const std::string company_guid = "6f1c2a4e-93b0-4d1e-a8c7-" + Hex(rng() & 0xffffffffffffull, 12);

  std::string head =
      "<ENVELOPE>\n"
      " <HEADER>\n"
      "  <TALLYREQUEST>Import Data</TALLYREQUEST>\n"
      " </HEADER>\n"
      " <BODY>\n"
      "  <IMPORTDATA>\n"
      "   <REQUESTDESC>\n"
      "    <REPORTNAME>Vouchers</REPORTNAME>\n"
      "    <STATICVARIABLES>\n"
      "     <SVCURRENTCOMPANY>Bench Trading Co.</SVCURRENTCOMPANY>\n"
      "    </STATICVARIABLES>\n"
      "   </REQUESTDESC>\n"
      "   <REQUESTDATA>\n";
  const std::string tail =
      "   </REQUESTDATA>\n"
      "  </IMPORTDATA>\n"
      " </BODY>\n"
      "</ENVELOPE>\n";

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  out << head;
  // The tail is counted before it is written, so the total is the finished file's size. The file
  // ends up at or above the target, by less than one voucher; a target no larger than head and
  // tail gives no vouchers.
  size_t written = head.size() + tail.size();
  uint64_t serial = 0;
  Probe probe;
  size_t min_v = SIZE_MAX, max_v = 0;
  while (written < target) {
    // Serials start at 1, so the final serial is also the voucher count. Each call overwrites the
    // probe, which leaves it describing the last voucher in the file.
    const std::string v = Voucher(++serial, company_guid, probe);
    min_v = std::min(min_v, v.size());
    max_v = std::max(max_v, v.size());
    out << v;
    written += v.size();
  }
  out << tail;
  // Closing flushes the buffer, so a late write error is already in the stream's state when the
  // exit status is chosen.
  out.close();
  // The first three probe fields are the NUMBER, TYPE and UUID arguments of the decode benchmark,
  // in that order.
  std::cout << "bytes " << written << "\nvouchers " << serial << "\nvoucher_bytes " << min_v << " "
            << max_v << "\nprobe " << probe.number << "|" << probe.type << "|" << probe.remoteid
            << "|" << probe.date << "\n";
  return out ? 0 : 1;
}
