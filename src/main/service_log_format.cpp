/*
 * Turns a finished request, a process log line or a count of lost lines into the text of one log
 * line. A request record is first cut to what its line can show, before it is queued; the writer
 * thread later builds the fields from it and puts the time in front. The cutting and the quoting
 * measure a value with the same loop, and they must stay in step or a cut value would be written
 * differently from the whole one. Nothing here keeps state between calls.
 */
#include "main/service_log_format.h"

#include <cstdio>

#include "base/calendar.h"
#include "base/json_text.h"
#include "base/unicode.h"
#include "platform/log_files.h"

namespace lr {
namespace {

using SystemClock = std::chrono::system_clock;

std::string_view KindName(RequestNote::Kind kind) {
  using Kind = RequestNote::Kind;
  // There is no default case; a value outside the enumeration leaves the switch and gets the
  // fallback word below, so a line is still written.
  switch (kind) {
    case Kind::kMalformed:
      return "malformed";
    case Kind::kRefusedRoute:
      return "refused_route";
    case Kind::kRefusedMethod:
      return "refused_method";
    case Kind::kOptions:
      return "options";
    case Kind::kRefusedGate:
      return "refused_gate";
    case Kind::kIntakeError:
      return "intake_error";
    case Kind::kMastersImport:
      return "masters_import";
    case Kind::kVoucherSync:
      return "voucher_sync";
  }
  return "unknown";
}

// The kind of a request the server answered or dropped itself; empty when
// the router's note tells it.
std::string_view ServerKindName(RequestRecord::Answer answer) {
  using Answer = RequestRecord::Answer;
  // An empty result sends FormatRequestFields on to KindName. Two of the words here, "malformed"
  // and "options", are KindName's as well, so the line does not show which side answered.
  switch (answer) {
    case Answer::kNone:
      return {};
    case Answer::kMalformed:
      return "malformed";
    case Answer::kRefusedPlain:
      return "refused_plain";
    case Answer::kOptionsAny:
      return "options";
    case Answer::kDroppedWaiting:
      return "dropped_waiting";
  }
  return {};
}

std::string_view DeliveryName(RequestRecord::Delivery delivery) {
  switch (delivery) {
    case RequestRecord::Delivery::kSent:
      return "sent";
    case RequestRecord::Delivery::kLost:
      return "lost";
    case RequestRecord::Delivery::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string_view LevelName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "info";
    case LogSeverity::kWarning:
      return "warning";
    case LogSeverity::kError:
      return "error";
  }
  return "info";
}

// Starts with the separating blank, so out must already hold the event word. The text may hold
// anything, as quoting and escaping keep it to one value on one line.
void AppendKeyValue(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  AppendLogValue(out, text);
}

// "a.b.c.d:port" for IPv4, also when the dual-stack listener saw it as an
// IPv4-mapped IPv6 address; "[v6]:port" for IPv6, so the port stands apart;
// empty when the address is not known.
std::string ClientText(std::string_view address, unsigned short portNumber) {
  if (address.empty()) return {};
  const std::string port = ":" + std::to_string(portNumber);
  constexpr std::string_view kMapped = "::ffff:";
  if (address.substr(0, kMapped.size()) == kMapped &&
      address.find(':', kMapped.size()) == std::string_view::npos) {
    address.remove_prefix(kMapped.size());
  }
  if (address.find(':') == std::string_view::npos) return std::string(address) + port;
  return "[" + std::string(address) + "]" + port;
}

// The word goes out without quotes or escapes, so it must hold no blank, quote or line end:
// callers pass fixed words, numbers or "-".
void AppendKeyWord(std::string& out, std::string_view key, std::string_view word) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  out.append(word);
}

// The time of an entry: local with its UTC offset, or UTC when the system
// cannot tell the local time.
std::string TimeField(SystemClock::time_point when) {
  const std::time_t t = SystemClock::to_time_t(when);
  const auto sinceSecond = when - SystemClock::from_time_t(t);
  int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count());
  // If to_time_t rounds up instead of down, the difference is negative; the clamp keeps the field
  // at three digits without a sign.
  millis = millis < 0 ? 0 : millis > 999 ? 999 : millis;
  std::tm local{};
  if (!platform::LocalCalendarTime(t, local)) {
    // With UTC fields in place of the local ones, FormatLogTime finds no distance from t and
    // writes "+00:00".
    const CivilTime utc = UtcCivilTime(SystemClock::from_time_t(t));
    local.tm_year = utc.Year - 1900;
    local.tm_mon = static_cast<int>(utc.Month) - 1;
    local.tm_mday = static_cast<int>(utc.Day);
    local.tm_hour = static_cast<int>(utc.Hour);
    local.tm_min = static_cast<int>(utc.Minute);
    local.tm_sec = static_cast<int>(utc.Second);
  }
  return FormatLogTime(local, t, millis);
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view text, size_t maxBytes) {
  // Whole characters up to the first boundary at or past max_bytes.
  size_t shown = 0;
  while (shown < text.size() && shown < maxBytes) shown += DecodeRune(text, shown).len;
  // The limit counts input bytes, not output: escapes can make the value longer, and a three-byte
  // character starting at byte 1023 is still shown whole, up to byte 1026.
  out.push_back('"');
  AppendJsonEscaped(out, text.substr(0, shown), kJsonLogValue);
  if (shown < text.size()) out.append("...");
  out.push_back('"');
}

size_t LogValueLength(std::string_view text, size_t maxBytes) {
  size_t i = 0;
  while (i < text.size() && i < maxBytes) i += DecodeRune(text, i).len;
  // With the default limit, 2000 ASCII bytes give 1025: 1024 to show and one that only proves
  // there was more. That last byte may be a piece of a character, as it is never decoded. Exactly
  // 1024 bytes give 1024, and no "..." follows.
  return i < text.size() ? i + 1 : text.size();
}

void CutForLog(RequestRecord& record) {
  std::string* const server[] = {&record.ServerText};
  auto cut = [](std::string* value) {
    const size_t keep = LogValueLength(*value);
    if (keep < value->size()) {
      value->resize(keep);
      // Shrinking the size alone may leave the long buffer allocated, and a queued entry would go
      // on holding it.
      value->shrink_to_fit();
    }
  };
  for (std::string* value : server) cut(value);
  if (!record.Note.has_value()) return;
  RequestNote& note = NoteOf(record.Note);
  for (std::string* value :
       {&note.uuid, &note.voucherNumber, &note.voucherType, &note.company, &note.error}) {
    cut(value);
  }
}

std::string FormatLogTime(const std::tm& local, std::time_t t, int millis) {
  // The local fields are counted as if they were UTC, so subtracting t leaves the offset. For
  // 20:49:26 local and 15:19:26 UTC that is 19800 seconds, or 330 minutes: "+05:30".
  const int64_t day = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                    static_cast<unsigned>(local.tm_mday));
  const int64_t localSeconds =
      day * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Offsets are whole minutes; a leap second's :60 must not show as one.
  const int64_t offsetSeconds = localSeconds - static_cast<int64_t>(t);
  // Division truncates toward zero, so half a minute is added away from zero first to round to the
  // nearest minute: a leap second's 19801 still gives 330.
  const int64_t offset = (offsetSeconds + (offsetSeconds >= 0 ? 30 : -30)) / 60;
  // The sign is printed apart from the digits; an offset of -30 minutes has zero hours and would
  // lose its minus otherwise.
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millis, offset < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  return buf;
}

std::string FormatRequestFields(const RequestRecord& r) {
  const RequestNote& note = NoteOf(r.Note);
  std::string_view kind = ServerKindName(r.ServerAnswer);
  // The verdict's status as the line shows it; "-" when there is none.
  std::string status = note.status ? std::to_string(*note.status) : "-";
  std::string_view error = note.error;
  // The server's own kind wins over the note's. A request dropped while waiting takes its kind
  // from the server but keeps the note's status and error.
  if (kind.empty()) {
    kind = KindName(note.kind);
  } else if (r.ServerAnswer != RequestRecord::Answer::kDroppedWaiting) {
    // A reply the server made itself: its text, if any, is the error.
    status = "-";
    error = r.ServerText;
  }
  // Must come after the choice above, since it overrides the status and error picked there,
  // whichever side they came from.
  if (r.Faulted) {  // no reply was made, so there is no verdict to show
    status = "-";
    error = {};
  }
  std::string out = "event=request";
  AppendKeyValue(out, "client", ClientText(r.PeerAddress, r.PeerPort));
  AppendKeyWord(out, "kind", kind);
  AppendKeyValue(out, "uuid", note.uuid);
  AppendKeyValue(out, "voucher_number", note.voucherNumber);
  AppendKeyValue(out, "voucher_type", note.voucherType);
  AppendKeyValue(out, "company", note.company);
  AppendKeyWord(out, "http", r.httpStatus == 0 ? "-" : std::to_string(r.httpStatus));
  AppendKeyWord(out, "status", status);
  AppendKeyValue(out, "error", error);
  AppendKeyWord(out, "reply", DeliveryName(r.delivery));
  AppendKeyWord(out, "tally_calls", std::to_string(note.tallyCalls));
  AppendKeyWord(out, "ms", std::to_string(r.durationMs));
  // The one field that may be absent; the others are written on every request line, with "-" or an
  // empty value where there is nothing to show.
  if (r.waitedMs) AppendKeyWord(out, "waited_ms", std::to_string(*r.waitedMs));
  return out;
}

std::string FormatLogFields(LogSeverity severity, std::string_view message) {
  std::string out = "event=log";
  AppendKeyWord(out, "level", LevelName(severity));
  AppendKeyValue(out, "message", message);
  return out;
}

std::string FormatDroppedFields(uint64_t lines) {
  return "event=dropped lines=" + std::to_string(lines);
}

// The line end is added here alone, so fields must come without one. A line break inside a message
// has been escaped by then, which keeps one event to a line.
std::string FormatLogLine(SystemClock::time_point when, std::string_view fields) {
  std::string line = "time=";
  line += TimeField(when);
  line.push_back(' ');
  line.append(fields);
  line.append("\r\n");
  return line;
}

}  // namespace lr
