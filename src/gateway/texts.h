// Every fixed text of the Tally gateway: the export request templates, the
// verdict messages, and the wording of the decoder's and the transport's
// own error texts.
#pragma once

#include <string_view>

namespace lr::gateway_texts {

// ---- Request templates. Lines end in a single line feed, the last one in
// nothing; each "%s" receives one escaped argument, in order (lr::Format of
// the escaped values: the templates hold no other placeholder).

inline constexpr std::string_view kVoucherTypeCheckTemplate =
    "<ENVELOPE>\n"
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
    "          <SYSTEM TYPE=\"Formulae\" NAME=\"VoucherTypeFilter\">$NAME = \"%s\"</SYSTEM>\n"
    "        </TDLMESSAGE>\n"
    "      </TDL>\n"
    "    </DESC>\n"
    "  </BODY>\n"
    "</ENVELOPE>";

inline constexpr std::string_view kVoucherRegisterTemplate =
    "<ENVELOPE>\n"
    "  <HEADER>\n"
    "    <VERSION>1</VERSION>\n"
    "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
    "    <TYPE>Data</TYPE>\n"
    "    <ID>Voucher Register</ID>\n"
    "  </HEADER>\n"
    "  <BODY>\n"
    "    <DESC>\n"
    "      <STATICVARIABLES>\n"
    "        <SVCURRENTCOMPANY>%s</SVCURRENTCOMPANY>\n"
    "        <SVFROMDATE>%s</SVFROMDATE>\n"
    "        <SVTODATE>%s</SVTODATE>\n"
    "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "      </STATICVARIABLES>\n"
    "    </DESC>\n"
    "  </BODY>\n"
    "</ENVELOPE>";

inline constexpr std::string_view kDuplicateCheckTemplate =
    "<ENVELOPE>\n"
    "  <HEADER>\n"
    "    <VERSION>1</VERSION>\n"
    "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
    "    <TYPE>Collection</TYPE>\n"
    "    <ID>DuplicateCheck</ID>\n"
    "  </HEADER>\n"
    "  <BODY>\n"
    "    <DESC>\n"
    "      <STATICVARIABLES>\n"
    "        <SVCURRENTCOMPANY>%s</SVCURRENTCOMPANY>\n"
    "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "        <RTS_KEY>%s</RTS_KEY>\n"
    "        <RTS_VOUCHERTYPENAME>%s</RTS_VOUCHERTYPENAME>\n"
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

// ---- Tally's address.

inline constexpr std::string_view kTallyHost = "127.0.0.1";
inline constexpr unsigned short kTallyPort = 2000;
inline constexpr std::string_view kTallyHostHeader = "127.0.0.1:2000";
inline constexpr std::string_view kTallyTarget = "/";
inline constexpr std::string_view kTallyContentType = "application/xml";

// ---- Transport error texts. A failed request names the method, the address
// and the cause (itself one of the causes below, or the system's text); a
// failed body read names the cause only.

inline constexpr std::string_view kRequestFailed = "Post \"http://127.0.0.1:2000\": %s";
inline constexpr std::string_view kDialFailed = "dial tcp 127.0.0.1:2000: connect: %s";
inline constexpr std::string_view kWriteFailed = "write tcp 127.0.0.1:2000: %s";
inline constexpr std::string_view kReadFailed = "read tcp 127.0.0.1:2000: %s";
inline constexpr std::string_view kMalformedReply = "malformed HTTP response: %s";
inline constexpr std::string_view kLineTooLong = "a line longer than %s bytes";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kUnknownFault = "unknown fault";

// ---- Plain replies and verdicts.

inline constexpr std::string_view kResponseOpen = "<RESPONSE>";
inline constexpr std::string_view kResponseClose = "</RESPONSE>";
inline constexpr std::string_view kImportFailedStatus = "tally import failed (status %s)";
inline constexpr std::string_view kReportedErrors = "tally reported %s error(s)";
inline constexpr std::string_view kReportedExceptions = "tally reported %s exception(s)";
inline constexpr std::string_view kReportedIgnored = "tally reported %s ignored";
inline constexpr std::string_view kReportedCancelled = "tally reported %s cancelled";
inline constexpr std::string_view kImportFailed = "tally import failed";
inline constexpr std::string_view kPushImportFailedLog = "push/import failed: %s";
// A plain reply longer than its reading keeps: the text of its first bytes,
// then how many bytes of it were left out.
inline constexpr std::string_view kPlainReplyCut = "%s [... %s more bytes left out]";

// ---- Decoding.

// The whole line written on standard output when a decoding fault is
// contained.
inline constexpr std::string_view kRecovered = "Recovered from XML unmarshaling error: %s\n";
inline constexpr std::string_view kEnvelopeName = "ENVELOPE";
// The document element of the classic import reply (read for its counters;
// the decoding fails on it all the same).
inline constexpr std::string_view kResponseName = "RESPONSE";
inline constexpr std::string_view kExpectedEnvelope =
    "expected element type <ENVELOPE> but have <%s>";
inline constexpr std::string_view kSyntaxError = "XML syntax error on line %s: %s";
inline constexpr std::string_view kUnexpectedEndElement = "unexpected end element </%s>";
inline constexpr std::string_view kInvalidPrologMarkup = "expected element name after <!";
inline constexpr std::string_view kDoubleDashInComment =
    "invalid sequence \"--\" not allowed in comments";
inline constexpr std::string_view kEntityDeclRefused =
    "entity declarations in a DOCTYPE are not accepted";
inline constexpr std::string_view kMalformedDeclaration = "malformed XML declaration";
inline constexpr std::string_view kMissingVersion = "XML declaration without a version";
inline constexpr std::string_view kUnsupportedVersion =
    "unsupported version \"%s\"; only version 1.0 is supported";
inline constexpr std::string_view kUnsupportedEncoding =
    "unsupported encoding \"%s\"; only UTF-8 is supported";
// A reply's item past what its reading may hold (ReplyLimits).
inline constexpr std::string_view kItemTooLarge =
    "XML syntax error on line %s: %s longer than %s bytes";
inline constexpr std::string_view kItemVoucher = "a voucher";
inline constexpr std::string_view kItemText = "an element's text";
inline constexpr std::string_view kItemMarkup = "a markup token";
inline constexpr std::string_view kItemProlog = "a construct before the document element";
inline constexpr std::string_view kItemName = "an element or attribute name";
// A reply past what expat may keep (ReplyLimits): elements open at once, and
// the distinct names it has met.
inline constexpr std::string_view kTooDeep =
    "XML syntax error on line %s: elements nested more than %s deep";
inline constexpr std::string_view kTooManyNames =
    "XML syntax error on line %s: distinct element and attribute names longer than %s bytes in "
    "all";
inline constexpr std::string_view kParseIntSyntax =
    "strconv.ParseInt: parsing \"%s\": invalid syntax";
inline constexpr std::string_view kParseIntRange =
    "strconv.ParseInt: parsing \"%s\": value out of range";
inline constexpr std::string_view kParseFloatSyntax =
    "strconv.ParseFloat: parsing \"%s\": invalid syntax";
inline constexpr std::string_view kParseFloatRange =
    "strconv.ParseFloat: parsing \"%s\": value out of range";

// The XML namespace that the reserved prefix "xml" is bound to.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

}  // namespace lr::gateway_texts
