// What the caller decides for the pipeline's runs, once at start-up: the
// service and the console differ only here.
#pragma once

#include "gateway/gateway.h"

namespace lr {

struct PipelineOptions {
  // Writes the step trace on standard output: one line per sync step, and
  // the report of a decoding fault a step's reply contained. The console
  // turns it on; the service has no one to read it.
  bool Trace = false;
  // The caps on what the reading of one Tally reply may hold.
  ReplyLimits Limits;
};

}  // namespace lr
