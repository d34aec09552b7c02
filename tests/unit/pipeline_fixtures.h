// Hand-written Tally replies for the voucher sync tests, in the shapes Tally
// sends them: export collections, day-book style registers and import
// verdicts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/transport.h"

namespace lr::pipeline_test {

// A voucher of a reply. An empty field is left out of the XML altogether.
struct V {
  std::string number;
  std::string type;
  std::string date;
  std::string remoteID;
  bool remoteIDAsElement = false;  // <REMOTEID> child instead of the attribute
};

inline std::string Esc(std::string_view s) {
  std::string out;
  for (const char c : s) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

inline std::string VoucherXml(const V& v) {
  std::string x = "<VOUCHER";
  if (!v.remoteID.empty() && !v.remoteIDAsElement) x += " REMOTEID=\"" + Esc(v.remoteID) + "\"";
  if (!v.type.empty()) x += " VCHTYPE=\"" + Esc(v.type) + "\"";
  x += " ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\">\n";
  if (!v.remoteID.empty() && v.remoteIDAsElement) {
    x += "  <REMOTEID>" + Esc(v.remoteID) + "</REMOTEID>\n";
  }
  if (!v.date.empty()) x += "  <DATE>" + Esc(v.date) + "</DATE>\n";
  x += "  <NARRATION>test voucher</NARRATION>\n";
  if (!v.type.empty()) x += "  <VOUCHERTYPENAME>" + Esc(v.type) + "</VOUCHERTYPENAME>\n";
  if (!v.number.empty()) x += "  <VOUCHERNUMBER>" + Esc(v.number) + "</VOUCHERNUMBER>\n";
  x += "</VOUCHER>\n";
  return x;
}

inline std::string Vouchers(const std::vector<V>& vs) {
  std::string x;
  for (const V& v : vs) x += VoucherXml(v);
  return x;
}

// An export reply listing the vouchers in DATA's COLLECTION (the shape of the
// DuplicateCheck reply).
inline std::string CollectionReply(const std::vector<V>& vs) {
  return "<ENVELOPE>\n<HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>\n"
         "<BODY><DESC></DESC><DATA><COLLECTION>\n" +
         Vouchers(vs) + "</COLLECTION></DATA></BODY>\n</ENVELOPE>\n";
}

// A Voucher Register reply in day-book form: one TALLYMESSAGE per voucher
// inside IMPORTDATA's REQUESTDATA.
inline std::string RegisterReply(const std::vector<V>& vs) {
  std::string x =
      "<ENVELOPE>\n<HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>\n"
      "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME></REQUESTDESC>"
      "<REQUESTDATA>\n";
  for (const V& v : vs)
    x += "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\">" + VoucherXml(v) + "</TALLYMESSAGE>\n";
  return x + "</REQUESTDATA></IMPORTDATA></BODY>\n</ENVELOPE>\n";
}

// A voucher type export listing entries named as given ("" = no name).
inline std::string VoucherTypeReply(const std::vector<std::string>& names) {
  std::string x =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>"
      "<BODY><DESC></DESC><DATA><COLLECTION>";
  for (const auto& n : names) {
    if (n.empty()) {
      x += "<VOUCHERTYPE></VOUCHERTYPE>";
    } else {
      x += "<VOUCHERTYPE NAME=\"" + Esc(n) + "\"><NAME>" + Esc(n) + "</NAME></VOUCHERTYPE>";
    }
  }
  return x + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

inline std::string LineErrorReply(std::string_view text) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA>"
         "<LINEERROR>" +
         Esc(text) + "</LINEERROR></DATA></BODY></ENVELOPE>";
}

inline std::string ImportOkReply() {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
         "<IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED><DELETED>0</DELETED>"
         "<COMBINED>0</COMBINED><IGNORED>0</IGNORED><ERRORS>0</ERRORS><CANCELLED>0</CANCELLED>"
         "<EXCEPTIONS>0</EXCEPTIONS></IMPORTRESULT></DATA></BODY></ENVELOPE>";
}

inline std::string ImportErrorsReply(int errors) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
         "<IMPORTRESULT><CREATED>0</CREATED><ERRORS>" +
         std::to_string(errors) + "</ERRORS></IMPORTRESULT></DATA></BODY></ENVELOPE>";
}

// Tally's answer to the classic import envelope: a RESPONSE document of the
// counters in Tally's order, each line led by one blank and ended by CR LF;
// refused, with a LINEERROR before them (nullptr: none).
struct Counts {
  int created = 0;
  int altered = 0;
  int errors = 0;
  int exceptions = 0;
};

inline std::string ClassicImportReply(Counts n, const char* lineError = nullptr) {
  std::string x = "<RESPONSE>\r\n";
  if (lineError != nullptr) x += " <LINEERROR>" + Esc(lineError) + "</LINEERROR>\r\n";
  auto line = [&x](const char* name, int v) {
    x += std::string(" <") + name + ">" + std::to_string(v) + "</" + name + ">\r\n";
  };
  line("CREATED", n.created);
  line("ALTERED", n.altered);
  line("DELETED", 0);
  line("LASTVCHID", n.created + n.altered > 0 ? 41 : 0);
  line("LASTMID", 0);
  line("COMBINED", 0);
  line("IGNORED", 0);
  line("ERRORS", n.errors);
  line("CANCELLED", 0);
  line("EXCEPTIONS", n.exceptions);
  return x + "</RESPONSE>\r\n";
}

inline TallyCallResult Reply(std::string body) { return TallyCallResult{std::move(body), {}}; }
inline TallyCallResult CallError(std::string err) { return TallyCallResult{"", std::move(err)}; }

}  // namespace lr::pipeline_test
