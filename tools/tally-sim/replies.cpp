/*
 * Builds the XML answers as strings in two forms: a nested ENVELOPE with a HEADER status, and the
 * flat RESPONSE of the older requests. Each reply function fills its own XmlWriter and takes the
 * finished text out at the end. Both import replies share one counter writer, so the two forms
 * cannot drift apart in names or order. FailureReplyFor picks the form from the request's classic
 * flag.
 */
#include "replies.h"

#include "texts.h"

namespace lr::sim {

// Writes only the HEADER element, so the caller must have opened the enclosing ENVELOPE and must
// close it.
void WriteHeader(XmlWriter* w, int status) {
  w->Open("HEADER");
  w->Leaf("VERSION", "1");
  w->Leaf("STATUS", std::to_string(status));
  w->Close("HEADER");
}

void WriteDesc(XmlWriter* w) {
  w->Open("DESC");
  w->Open("CMPINFO");
  // Each counter is written as 0 whatever the books hold.
  for (std::string_view name : text::kCmpInfoCounters) w->Leaf(name, "0");
  w->Close("CMPINFO");
  w->Close("DESC");
}

namespace {

// The counters in the order Tally writes them, in either envelope.
void WriteCounters(XmlWriter* w, const ImportCounters& c) {
  w->Leaf("CREATED", std::to_string(c.created));
  w->Leaf("ALTERED", std::to_string(c.altered));
  w->Leaf("DELETED", std::to_string(c.deleted));
  w->Leaf("LASTVCHID", std::to_string(c.last_vch_id));
  w->Leaf("LASTMID", std::to_string(c.last_mid));
  w->Leaf("COMBINED", std::to_string(c.combined));
  w->Leaf("IGNORED", std::to_string(c.ignored));
  w->Leaf("ERRORS", std::to_string(c.errors));
  w->Leaf("CANCELLED", std::to_string(c.cancelled));
  w->Leaf("EXCEPTIONS", std::to_string(c.exceptions));
}

// Tally ends a RESPONSE document with a line end, unlike its ENVELOPEs.
std::string TakeResponse(XmlWriter* w) {
  // Take comes after the root is closed; the line end is then added outside the XML, which is why
  // the writer does not produce it.
  std::string out = w->Take();
  out += "\r\n";
  return out;
}

}  // namespace

std::string ImportReply(const ImportCounters& c, const std::vector<std::string>& errors) {
  XmlWriter w;
  w.Open("ENVELOPE");
  WriteHeader(&w, 1);
  w.Open("BODY");
  w.Open("DATA");
  // Refusals come before IMPORTRESULT, as its siblings; with no errors the DATA element holds the
  // counters alone.
  for (const auto& e : errors) w.Leaf("LINEERROR", e);
  w.Open("IMPORTRESULT");
  WriteCounters(&w, c);
  w.Close("IMPORTRESULT");
  w.Close("DATA");
  w.Close("BODY");
  w.Close("ENVELOPE");
  return w.Take();
}

std::string FailureReply(std::string_view line_error) {
  XmlWriter w;
  w.Open("ENVELOPE");
  WriteHeader(&w, 0);
  w.Open("BODY");
  w.Open("DATA");
  w.Leaf("LINEERROR", line_error);
  w.Close("DATA");
  w.Close("BODY");
  w.Close("ENVELOPE");
  return w.Take();
}

std::string ClassicImportReply(const ImportCounters& c, const std::vector<std::string>& errors) {
  XmlWriter w;
  w.Open("RESPONSE");
  for (const auto& e : errors) w.Leaf("LINEERROR", e);
  WriteCounters(&w, c);
  w.Close("RESPONSE");
  return TakeResponse(&w);
}

std::string ClassicFailureReply(std::string_view line_error) {
  XmlWriter w;
  w.Open("RESPONSE");
  w.Leaf("LINEERROR", line_error);
  w.Close("RESPONSE");
  return TakeResponse(&w);
}

std::string FailureReplyFor(const TallyRequest& req, std::string_view line_error) {
  // A document that failed to parse has classic still false, so its refusal goes out as an
  // ENVELOPE.
  return req.classic ? ClassicFailureReply(line_error) : FailureReply(line_error);
}

}  // namespace lr::sim
