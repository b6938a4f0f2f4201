// Everything one test client measures: its counters, its two echo-latency
// histograms and the first misroutes it saw. Owned by the client; each
// piece is written by one thread (see Counters.h) and readable by any.
#pragma once

#include "Counters.h"
#include "Histogram.h"

struct ClientStats {
  ClientCounters counters;
  LatencyHistogram latency;         // echo latency from the record's write, µs
  LatencyHistogram latencyFromDue;  // from the time its tick was due, µs
  MisrouteLog misroutes;            // senders of misrouted echoes received
};
