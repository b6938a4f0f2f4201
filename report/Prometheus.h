// The live figures of a traffic in the Prometheus text exposition format
// (version 0.0.4): counters, gauges, and the two echo-latency histograms as
// cumulative `_bucket{le="..."}` series in seconds, which Prometheus adds up
// across machines. The buckets are read off the HdrHistogram-style
// histogram: a `le` boundary that falls inside one of its buckets counts
// that bucket whole (an error under 1% of the boundary). `_sum` is taken
// from the buckets' midpoints, within the same 1%.
#pragma once

#include <string>

#include "Traffic.h"

// `runId`, when given, is a label `run_id` on every sample: the series of
// one run of several machines group together, and a dashboard shows one
// run at a time.
std::string PrometheusText(const TrafficReading& reading, const std::string& runId = "");

// What the load asks for now: the clients wanted and the records a second
// (gauges frameload_target_clients and frameload_target_rate).
std::string PrometheusTargets(double clients, double rate, const std::string& runId = "");
