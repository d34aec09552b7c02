/*
 * Gives each thread the default caps unless a test has set its own, which must outlive their use.
 */
#include "gateway/reply_limits.h"

namespace lr {
namespace {

const ReplyLimits kDefaults;
thread_local const ReplyLimits* tlsLimits = nullptr;

}  // namespace

const ReplyLimits& CurrentReplyLimits() { return tlsLimits != nullptr ? *tlsLimits : kDefaults; }

void SetReplyLimitsForTesting(const ReplyLimits* limits) { tlsLimits = limits; }

}  // namespace lr
