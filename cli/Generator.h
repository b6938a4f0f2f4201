// Whether the load generator itself kept up with what it was asked: a run
// (or a search's step) in which it did not shows the generator's limit,
// not the server's, and is marked invalid.
#pragma once

#include <cstdint>

#include "Report.h"
#include "Traffic.h"

// An I/O thread busier than this share of the time cannot keep up.
constexpr double kSaturated = 0.95;
// Nor can a generator that sends more than this share of its records more
// than an interval late (a pause of the machine of a few tens of
// milliseconds makes a percent or two late at high rates, and is not that).
constexpr double kLateShare = 0.05;
// ... but only when an I/O thread also worked at least this share of the
// time: sends late while the generator was idle show a pause of the
// machine, not its limit.
constexpr double kBusyWhenLate = 0.5;
// Nor one whose own stalls (Stalls.h) delayed more than this share of its
// sends, where a latency from due is judged: the stalls, not the server,
// then decide it at p99.
constexpr double kStallShare = 0.01;
// A thread's busy share over less time than this (a run stopped at once)
// tells nothing of keeping up, and is not judged.
constexpr double kShortestJudged = 1e9;  // ns

// Judges the time between two readings of the engine (the sending: a
// drain that follows is no part of keeping up): more than kLateShare of
// the sends left more than `shortestInterval` ns late while an I/O thread
// worked at least kBusyWhenLate of the time, or an I/O thread worked more
// than kSaturated of the time, or it still owed more than kLateShare of
// the records due when the traffic stopped (`unsent`: it had fallen that
// far behind), or (`dueJudged`: a verdict rests on a latency from due) its
// own stalls delayed more than kStallShare of the sends. Sets the report's generator fields (the lateness comes from its
// send-lateness histogram; the stalls are reported whether judged or not).
void JudgeGenerator(const TrafficReading& start, const TrafficReading& end, uint64_t shortestInterval,
                    bool dueJudged, Report* report);
