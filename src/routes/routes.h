// The HTTP surface: a router with the single route "/" (POST and OPTIONS),
// the authorization gate in front of it, the sync endpoint and the reply
// writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/result.h"
#include "pipeline/options.h"
#include "pipeline/request.h"
#include "routes/request_note.h"
#include "server/handler.h"

namespace lr {

// The router: routing replies (301, 404, 405) and, for "/", the gate wrapped
// around the sync endpoint, with key as the one key every POST must present.
// Built once per server start; safe to call from many threads. Every sync
// and import runs with pipeline.
HeadHandler RegisterRoutes(std::string key, PipelineOptions pipeline = {});

// The authorization gate: OPTIONS answers an empty 200; a POST passes to next
// only when its Authorization header equals key byte for byte (an empty
// header never passes); otherwise the "unauthorized" result map.
HeadHandler CheckAuth(std::string key, BodyHandler next);

// The sync endpoint: decodes and validates the body, then answers with the
// masters import or the voucher sync (as blocking work), run with pipeline.
Outcome VoucherSync(const HttpRequestHead& head, RequestBody body,
                    const PipelineOptions& pipeline = {});

// A result map as the JSON reply: 200, "text/plain; charset=utf-8".
HttpResponse WriteJson(const ResultMap& result);

// WriteJson, with the map's status and error noted in the request's note.
HttpResponse JsonReply(const ResultMap& result, RequestNote& note);

// The result map as compact JSON, members in byte order of their keys.
std::string EncodeResultJSON(const ResultMap& result);

// The clean form of a request path: rooted, repeated slashes collapsed, "."
// and ".." resolved (never above the root), a trailing slash kept.
std::string CleanPath(std::string_view path);

// The turn a voucher sync takes (Outcome::turn_key): syncs of one voucher
// number in one company run one after another. Both are compared trimmed
// and by simple case folding: the number as Tally's duplicate check finds
// its hits, in any case, and the company as Tally finds it by its name.
std::string VoucherTurnKey(std::string_view company, std::string_view number);

// Decodes a request body by the endpoint's rules. Returns the decoder's
// description of the fault, or nullopt with out filled.
std::optional<std::string> DecodeSyncRequest(std::string_view body, VoucherSyncRequest& out);

}  // namespace lr
