// The line format of the service's log, requests.log (see service_log.h).
//
// UTF-8 with a byte order mark, CR LF line ends, so Notepad shows it
// plainly; each file starts with a "#" comment line naming the format; then
// one event per line as key=value pairs separated by one blank. Text values
// are in double quotes with JSON's escapes (\" \\ \n \r \t \uXXXX for other
// control characters), cut to 1024 bytes with "..." after the cut; numbers
// and the fixed words are bare; "-" stands for a value that does not exist.
//
//   time=2026-12-16T20:49:26.123+05:30 event=request client="10.0.0.7:51234"
//     kind=voucher_sync uuid="..." voucher_number="..." voucher_type="..."
//     company="..." http=200 status=1 error="" reply=sent tally_calls=4 ms=183
//     [waited_ms=120: a sync that waited for another sync of its voucher]
//   time=... event=log level=info message="Starting server on :14999"
//   time=... event=dropped lines=12
//
// kind is one of voucher_sync, masters_import, intake_error, refused_gate,
// refused_route, refused_method, refused_plain (plain HTTP on a server that
// serves HTTPS only), options, malformed, dropped_waiting (a sync that
// waited for its voucher's turn and never ran: its client had gone or a
// stop had begun).
//
// Never the key, a request body or any XML: only the fields above.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/log.h"
#include "routes/request_note.h"
#include "server/handler.h"

namespace lr {

// Appends text as a quoted value: JSON's escapes for the quote, the
// backslash and control characters (C1 controls, DEL, U+2028 and U+2029
// included), each invalid UTF-8 byte as U+FFFD, the rest as it is; cut at a
// character boundary after max_bytes of input, with "..." after the cut.
inline constexpr size_t kLogValueBytes = 1024;
void AppendLogValue(std::string& out, std::string_view text, size_t maxBytes = kLogValueBytes);

// How much of text AppendLogValue looks at: the bytes it shows, and one
// more when the text goes on past its cut (which is what writes "..."). The
// text cut to this length is written exactly as the whole text would be, so
// a value is cut to it as soon as it is kept for writing.
size_t LogValueLength(std::string_view text, size_t maxBytes = kLogValueBytes);

// The record with each of its text values cut so (LogValueLength), the
// router's note's among them; the client's address, short and rewritten
// before it is shown, stays whole.
void CutForLog(RequestRecord& record);

// "2026-12-16T20:49:26.123+05:30": the local time of t, whose fields are
// local, and the local time's distance from UTC.
std::string FormatLogTime(const std::tm& local, std::time_t t, int millis);

// The line after its "time=... " field, without a line end.
std::string FormatRequestFields(const RequestRecord& record);
std::string FormatLogFields(LogSeverity severity, std::string_view message);
std::string FormatDroppedFields(uint64_t lines);

// The whole line: "time=<when, local> <fields>" and CR LF. Local time with
// its UTC offset, or UTC when the system cannot tell the local time.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view fields);

}  // namespace lr
