// The gateway's public face: what code outside src/gateway may use of it.
// Everything else in the folder (the reading's stages, the decoder and its
// helpers) is its own business and may change without notice.
//
//   transport.h     the one channel to Tally: TallyStreamCall (and
//                   TallyNetworkCall, for small replies)
//   requests.h      the system's own export requests
//   reply_reader.h  a reply read as it arrives (ReplyReader, ReplySink;
//                   VoucherSink and VoucherGroup, for a reader that takes
//                   the vouchers one at a time, come with it from the
//                   decoder's header), and the console's report of a
//                   decoding fault it contained (WriteRecoveredFault)
//   reply_limits.h  the caps on a reply's reading (ReplyLimits)
//   reply_clean.h   the characters XML does not allow dropped, for a reader
//                   that looks at a reply's text itself (the step trace)
//   envelope.h      the records a reply decodes into
//   verdict.h       the verdicts drawn from a finished reply
//   result.h        the result map every operation answers with
#pragma once

#include "gateway/envelope.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_reader.h"
#include "gateway/requests.h"
#include "gateway/result.h"
#include "gateway/transport.h"
#include "gateway/verdict.h"
