// The figures of a run second by second: each call to `Sample` (once a
// second) adds what happened since the previous one. Owned by the thread
// that reads the traffic.
#pragma once

#include <cstdint>
#include <vector>

#include "Traffic.h"

struct SecondSample {
  double t = 0;  // seconds from the start of the recording to the end of this second
  int connected = 0;
  uint64_t sent = 0, received = 0, echoed = 0;  // frames sent and received, echoes matched
  uint64_t faults = 0, misrouted = 0;
  int64_t lost = 0;                       // net: a late echo takes back an earlier loss
  uint64_t p50 = 0, p99 = 0, max = 0;     // echo latency of this second, µs
  uint64_t p50Due = 0, p99Due = 0, maxDue = 0;  // the same from each record's due time
  double targetClients = 0, targetRate = 0;      // what the load asked for in this second (records/s)
};

class Recorder {
 public:
  // Starts from `start` (its per-client readings kept, so that per-client
  // figures can be taken from there too): the figures before it do not
  // count.
  explicit Recorder(const TrafficReading& start);
  // Adds the second (or whatever time) since the previous reading.
  const SecondSample& Sample(const TrafficReading& now);
  const std::vector<SecondSample>& Samples() const { return samples_; }
  const TrafficReading& Start() const { return start_; }
  // The echo latencies of the last sample's time alone.
  const HistogramCounts& LastLatency() const { return lastLatency_; }
  const HistogramCounts& LastLatencyFromDue() const { return lastFromDue_; }
  // A scenario's steps in the last sample's time alone (empty for the
  // test records).
  const std::vector<StepFigures>& LastSteps() const { return lastSteps_; }

 private:
  TrafficReading start_, last_;
  std::vector<SecondSample> samples_;
  HistogramCounts lastLatency_, lastFromDue_;
  std::vector<StepFigures> lastSteps_;
};
