// Requests for the Tally simulator's tests: the relay's three export
// requests written out line by line as they travel on the wire, voucher and
// masters imports, and a small set of books to answer them from.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lr::sim::test {

// Escapes text for XML as the relay does: &, <, > and the double quote.
inline std::string Esc(std::string_view s) {
  std::string out;
  // Each input character is looked at once and the output is not scanned again, so an ampersand
  // added here is not escaped a second time: "Duties & Taxes" becomes "Duties &amp; Taxes". Text
  // that comes in already escaped does gain a second layer, "&amp;" turning into "&amp;amp;", so
  // callers must pass plain text.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // The apostrophe passes unchanged, as do the bytes of non-ASCII UTF-8 text. XML needs no
      // escape for it in element text or inside double-quoted attributes, the two places where
      // these builders put escaped values.
      default:
        out += c;
    }
  }
  return out;
}

// The type name is spliced into the filter formula itself, between literal double quotes, so Sales
// gives $NAME = "Sales". The collection's name repeats the header's ID, and its FILTER names the
// SYSTEM formula below it; change both ends of either pair together.
inline std::string VoucherTypeCheckXml(std::string_view type) {
  return "<ENVELOPE>\n"
         "  <HEADER>\n"
         "    <VERSION>1</VERSION>\n"
         "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "    <TYPE>Collection</TYPE>\n"
         "    <ID>VoucherTypeCheck</ID>\n"
         "  </HEADER>\n"
         "  <BODY>\n"
         "    <DESC>\n"
         "      <TDL>\n"
         "        <TDLMESSAGE>\n"
         "          <COLLECTION NAME=\"VoucherTypeCheck\">\n"
         "            <TYPE>VoucherType</TYPE>\n"
         "            <FETCH>NAME</FETCH>\n"
         "            <FILTER>VoucherTypeFilter</FILTER>\n"
         "          </COLLECTION>\n"
         "          <SYSTEM TYPE=\"Formulae\" NAME=\"VoucherTypeFilter\">$NAME = \"" +
         Esc(type) +
         "\"</SYSTEM>\n"
         "        </TDLMESSAGE>\n"
         "      </TDL>\n"
         "    </DESC>\n"
         "  </BODY>\n"
         "</ENVELOPE>";
}

// All three values are written whatever they hold: an empty date gives an empty SVFROMDATE or
// SVTODATE element, not a missing one. Neither the format nor the order of the dates is checked
// here, so a test can send odd ranges as they are.
inline std::string VoucherRegisterXml(std::string_view company, std::string_view from,
                                      std::string_view to) {
  return "<ENVELOPE>\n"
         "  <HEADER>\n"
         "    <VERSION>1</VERSION>\n"
         "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "    <TYPE>Data</TYPE>\n"
         "    <ID>Voucher Register</ID>\n"
         "  </HEADER>\n"
         "  <BODY>\n"
         "    <DESC>\n"
         "      <STATICVARIABLES>\n"
         "        <SVCURRENTCOMPANY>" +
         Esc(company) +
         "</SVCURRENTCOMPANY>\n"
         "        <SVFROMDATE>" +
         Esc(from) +
         "</SVFROMDATE>\n"
         "        <SVTODATE>" +
         Esc(to) +
         "</SVTODATE>\n"
         "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
         "      </STATICVARIABLES>\n"
         "    </DESC>\n"
         "  </BODY>\n"
         "</ENVELOPE>";
}

// Unlike the voucher type check, the number and type travel as static variables that the formula
// reads through ##, so the formula's text is the same for every request. Each RTS_ name appears as
// a static variable, as a VARIABLE declaration and in the formula, and the spellings must agree.
inline std::string DuplicateCheckXml(std::string_view company, std::string_view number,
                                     std::string_view type) {
  return "<ENVELOPE>\n"
         "  <HEADER>\n"
         "    <VERSION>1</VERSION>\n"
         "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "    <TYPE>Collection</TYPE>\n"
         "    <ID>DuplicateCheck</ID>\n"
         "  </HEADER>\n"
         "  <BODY>\n"
         "    <DESC>\n"
         "      <STATICVARIABLES>\n"
         "        <SVCURRENTCOMPANY>" +
         Esc(company) +
         "</SVCURRENTCOMPANY>\n"
         "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
         "        <RTS_KEY>" +
         Esc(number) +
         "</RTS_KEY>\n"
         "        <RTS_VOUCHERTYPENAME>" +
         Esc(type) +
         "</RTS_VOUCHERTYPENAME>\n"
         "      </STATICVARIABLES>\n"
         "      <TDL>\n"
         "        <TDLMESSAGE>\n"
         "          <COLLECTION NAME=\"DuplicateCheck\">\n"
         "            <TYPE>Voucher</TYPE>\n"
         "            <FETCH>MASTERID</FETCH>\n"
         "            <FETCH>GUID</FETCH>\n"
         "            <FETCH>REMOTEID</FETCH>\n"
         "            <FETCH>VOUCHERNUMBER</FETCH>\n"
         "            <FETCH>VOUCHERTYPENAME</FETCH>\n"
         "            <FETCH>DATE</FETCH>\n"
         "            <FETCH>ALTERID</FETCH>\n"
         "            <FILTER>CheckDuplicate</FILTER>\n"
         "          </COLLECTION>\n"
         "          <VARIABLE NAME=\"RTS_KEY\">\n"
         "            <TYPE>String</TYPE>\n"
         "          </VARIABLE>\n"
         "          <VARIABLE NAME=\"RTS_VOUCHERTYPENAME\">\n"
         "            <TYPE>String</TYPE>\n"
         "          </VARIABLE>\n"
         "          <SYSTEM TYPE=\"FORMULA\" NAME=\"CheckDuplicate\">$VoucherNumber = "
         "$$String:##RTS_KEY\n"
         "AND\n"
         "$VoucherTypeName = $$String:##RTS_VOUCHERTYPENAME</SYSTEM>\n"
         "        </TDLMESSAGE>\n"
         "      </TDL>\n"
         "    </DESC>\n"
         "  </BODY>\n"
         "</ENVELOPE>";
}

// An import envelope (the newer form) around TALLYMESSAGE content.
inline std::string ImportXml(std::string_view company, std::string_view objects) {
  // Stays empty for an empty company, so the request carries no STATICVARIABLES block at all
  // instead of one with an empty SVCURRENTCOMPANY.
  std::string statics;
  if (!company.empty())
    statics = "<STATICVARIABLES><SVCURRENTCOMPANY>" + Esc(company) +
              "</SVCURRENTCOMPANY></STATICVARIABLES>";
  // The objects go in unescaped because they must already be XML, such as the result of
  // VoucherXml. Several can be joined in one string and then share the single TALLYMESSAGE.
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST>"
         "<TYPE>Data</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC>" +
         statics + "</DESC><DATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\">" + std::string(objects) +
         "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
}

// The older import envelope ("Import Data"), the one most ERPs post: the
// company in REQUESTDESC, the objects in REQUESTDATA.
inline std::string ClassicImportXml(std::string_view company, std::string_view objects,
                                    std::string_view report = "Vouchers") {
  // An empty company drops the block here too, which leaves REQUESTDESC with the report name
  // alone.
  std::string statics;
  if (!company.empty())
    statics = "<STATICVARIABLES><SVCURRENTCOMPANY>" + Esc(company) +
              "</SVCURRENTCOMPANY></STATICVARIABLES>";
  // The report name is copied without escaping, just like the objects, so one that contains an
  // ampersand must be passed already escaped.
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
         "<REQUESTDESC><REPORTNAME>" +
         std::string(report) + "</REPORTNAME>" + statics +
         "</REQUESTDESC><REQUESTDATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\">" + std::string(objects) +
         "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

// The older export envelope ("Export Data") asking for the Voucher Register.
inline std::string ClassicRegisterXml(std::string_view company, std::string_view from,
                                      std::string_view to) {
  // An empty company still produces its element here, whereas the import builders leave the
  // element out.
  return "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER><BODY><EXPORTDATA>"
         "<REQUESTDESC><REPORTNAME>Voucher Register</REPORTNAME><STATICVARIABLES>"
         "<SVCURRENTCOMPANY>" +
         Esc(company) + "</SVCURRENTCOMPANY><SVFROMDATE>" + Esc(from) + "</SVFROMDATE><SVTODATE>" +
         Esc(to) + "</SVTODATE></STATICVARIABLES></REQUESTDESC></EXPORTDATA></BODY></ENVELOPE>";
}

// One ledger line of a voucher. The amount stays text, so the exact characters chosen by a test,
// such as the two decimals of "-1180.00", reach the request.
struct Entry {
  std::string ledger;
  std::string amount;  // negative: debit
};

// The input of VoucherXml, where an empty field mostly means that its element is left out. The
// defaults make a new Sales voucher dated 20250415, so a test sets just what it is about.
struct VoucherSpec {
  std::string remote_id;
  std::string type = "Sales";
  std::string number;
  std::string date = "20250415";
  std::string party;
  std::string narration;
  std::string action = "Create";
  std::vector<Entry> entries;
  std::string extra;  // more elements, written as given
};

inline std::string VoucherXml(const VoucherSpec& v) {
  std::string x = "<VOUCHER";
  if (!v.remote_id.empty()) x += " REMOTEID=\"" + Esc(v.remote_id) + "\"";
  // VCHTYPE is written even when the type is empty, while the VOUCHERTYPENAME element below is
  // then dropped. The action is not escaped, so it has to be text that can stand in an attribute.
  x += " VCHTYPE=\"" + Esc(v.type) + "\" ACTION=\"" + v.action + "\">";
  if (!v.date.empty()) x += "<DATE>" + v.date + "</DATE>";
  if (!v.type.empty()) x += "<VOUCHERTYPENAME>" + Esc(v.type) + "</VOUCHERTYPENAME>";
  if (!v.number.empty()) x += "<VOUCHERNUMBER>" + Esc(v.number) + "</VOUCHERNUMBER>";
  if (!v.party.empty()) x += "<PARTYLEDGERNAME>" + Esc(v.party) + "</PARTYLEDGERNAME>";
  if (!v.narration.empty()) x += "<NARRATION>" + Esc(v.narration) + "</NARRATION>";
  // Must be well-formed XML, since it is neither escaped nor checked. It lands after the header
  // fields and before the ledger entries.
  x += v.extra;
  for (const auto& e : v.entries) {
    // The flag comes from the first character of the amount alone: "-1180.00" gives Yes, a debit,
    // and "1000.00" gives No. An empty amount also gives No, because reading index 0 of an empty
    // string yields the terminating null character.
    x += "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + Esc(e.ledger) + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
         (e.amount[0] == '-' ? "Yes" : "No") + "</ISDEEMEDPOSITIVE><AMOUNT>" + e.amount +
         "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  }
  return x + "</VOUCHER>";
}

// A balanced sale of 1180.00 to Acme.
inline VoucherSpec Sale(std::string remote_id, std::string number) {
  // The type, date and action keep their defaults, so each sale falls on 20250415 and a register
  // of that one day finds it without the seed receipt of 20250401. The entries sum to zero:
  // -1180.00 + 1000.00 + 180.00. Their ledgers all exist in kSmallBooks, so a test that changes
  // one name or amount changes one condition.
  VoucherSpec v;
  v.remote_id = std::move(remote_id);
  v.number = std::move(number);
  v.party = "Acme Traders";
  v.entries = {
      {"Acme Traders", "-1180.00"}, {"Sales Account", "1000.00"}, {"Output GST", "180.00"}};
  return v;
}

// Small books: one loaded company and one that is not loaded.
inline constexpr std::string_view kSmallBooks = R"({
  "active_company": "Test Co",
  "companies": [
    {"name": "Test Co",
     "groups": [
       {"name": "Current Assets", "parent": "Primary", "reserved": true},
       {"name": "Current Liabilities", "parent": "Primary", "reserved": true},
       {"name": "Sundry Debtors", "parent": "Current Assets", "reserved": true},
       {"name": "Cash-in-Hand", "parent": "Current Assets", "reserved": true},
       {"name": "Duties & Taxes", "parent": "Current Liabilities", "reserved": true},
       {"name": "Sales Accounts", "parent": "Primary", "reserved": true}],
     "voucher_types": [
       {"name": "Sales", "parent": "Sales", "reserved": true},
       {"name": "Receipt", "parent": "Receipt", "reserved": true},
       {"name": "Journal", "parent": "Journal", "reserved": true}],
     "ledgers": [
       {"name": "Cash", "parent": "Cash-in-Hand"},
       {"name": "Acme Traders", "parent": "Sundry Debtors"},
       {"name": "Sales Account", "parent": "Sales Accounts"},
       {"name": "Output GST", "parent": "Duties & Taxes"}],
     "vouchers": [
       {"remote_id": "seed-1", "date": "20250401", "voucher_type": "Receipt", "number": "R-1",
        "party_ledger": "Acme Traders",
        "entries": [{"ledger": "Cash", "amount": "-500.00"},
                    {"ledger": "Acme Traders", "amount": "500.00"}]}]},
    {"name": "Closed Co", "loaded": false,
     "voucher_types": [{"name": "Sales", "parent": "Sales", "reserved": true}]}
  ]
})";

}  // namespace lr::sim::test
