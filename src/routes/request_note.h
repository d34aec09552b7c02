// What the router and the endpoint note about a request, for the request
// log: which part of the surface answered it and, once its body was decoded,
// the fields that name the voucher (trimmed); what its reply says; how many
// calls to Tally it made. Never the key or the body. The server carries the
// note in its request record (RequestRecord::Note) without reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/handler.h"

namespace lr {

struct RequestNote {
  enum class Kind {
    // Nothing the router noted: the request's reading ended before it was
    // routed or before its body reached the endpoint.
    kMalformed,
    kRefusedRoute,   // another path, or one not in clean form (404, 301)
    kRefusedMethod,  // another method (405)
    kOptions,        // OPTIONS, answered without the key
    kRefusedGate,    // the key did not match
    kIntakeError,    // an unreadable body, bad JSON or a missing field
    kMastersImport,  // a masters request
    kVoucherSync,    // a voucher sync
  };
  Kind kind = Kind::kMalformed;
  std::string uuid, voucherNumber, voucherType, company;
  // The reply's verdict: a result map's "status" and "error", or a
  // plain-text reply's text as the error with no status; neither for an
  // empty reply or none.
  std::optional<int64_t> status;
  std::string error;
  int tallyCalls = 0;  // calls made to Tally for this request
};

// The router's note in the slot, put there (replacing anything else) when
// the slot holds none.
RequestNote& NoteOf(AppNote& slot);

// The router's note in the slot, or an empty note when it holds none.
const RequestNote& NoteOf(const AppNote& slot);

// PlainTextReply, with its text noted as the error.
HttpResponse TextReply(unsigned status, std::string_view message, RequestNote& note);

}  // namespace lr
