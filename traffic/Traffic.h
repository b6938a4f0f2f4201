// The window's traffic: what its connect and disconnect commands and one
// tick do to clients 0..N-1 of its client table, and what each tick sends
// (one stamped test record of a random body length from each of those
// clients). frameload-cli drives the same client logic from its engine
// (engine/); the two share the settings and the shape of a reading
// declared here, the records (RecordBodies) and the tick line.
//
// Ownership: the table's clients belong to the caller and must outlive the
// traffic. Threads: every operation runs on the one thread that drives the
// clients (the window's UI thread); `Read` may also run there only.
// Nothing here locks: the clients make their own operations safe against
// their receive threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "App_Client.h"
#include "Counters.h"
#include "Histogram.h"
#include "StepFigures.h"
#include "TlsFigures.h"
#include "RecordBodies.h"
#include "Stalls.h"
#include "TickSchedule.h"

struct TrafficSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 6400;
  std::chrono::microseconds interval{70'000};  // the window ticks in whole milliseconds
  int32_t minBody = 1000;  // body bytes of each record, drawn uniformly
  int32_t maxBody = 1999;
  int32_t maxFrame = TIdIOHandler::kDefaultMaxByteCount;  // refused above
  std::chrono::milliseconds connectTimeout{5000};          // 0: as long as the system waits
  bool tickLines = true;  // the tick line "%d\n" (milliseconds since boot) on standard output
  // Frames leave as written (TCP_NODELAY) instead of under Nagle's
  // algorithm; the bytes on the wire are the same. The window keeps Nagle
  // unless asked; frameload-cli turns it off.
  bool noDelay = false;
  // Local addresses the connections leave from, client i from source
  // i % size (empty: the system's choice).
  std::vector<std::string> sources;
};

// A histogram's non-empty buckets (index, count) and its exact extremes:
// one client's latency, small enough to keep for thousands of clients.
struct SparseHistogram {
  std::vector<std::pair<uint16_t, uint64_t>> buckets;
  uint64_t min = 0, max = 0, overRange = 0;

  static SparseHistogram Of(const HistogramCounts& h);
  HistogramCounts Counts() const;
  uint64_t Count() const;
  // As HistogramCounts::Percentile, without building one.
  uint64_t Percentile(double percentile) const;
};

// One client's figures at a moment.
struct ClientReading {
  uint32_t index = 0;
  bool connected = false;
  ClientTotals totals;
  uint64_t latencyCount = 0, p50 = 0, p99 = 0, max = 0;  // echo latency, µs
  SparseHistogram latency;              // the same, whole, to take differences of
  std::vector<uint32_t> misroutedFrom;  // senders of the first misrouted echoes it received
};

// All of it at a moment: the sums over every client of the table.
struct TrafficReading {
  uint64_t at = 0;  // StampClock
  int connected = 0;
  ClientTotals totals;
  HistogramCounts latency;         // µs, from each record's write
  HistogramCounts latencyFromDue;  // µs, from its tick's due time
  HistogramCounts tickLateness;    // µs
  HistogramCounts tickCost;        // µs the driving thread spent on each tick
  HistogramCounts connectLatency;  // µs from a connect's start to its connection (frameload-cli)
  TlsFigures tls;                  // frameload-cli with --tls: its handshakes
  uint64_t ticks = 0;
  uint64_t missedTicks = 0;
  std::vector<uint64_t> loopBusyNs;  // frameload-cli: each I/O thread's time outside its waits so far
  // and its CPU time so far (the io_uring loop's sends and reads are done
  // within its waits): its working time is whichever grew more.
  std::vector<uint64_t> loopCpuNs;
  uint64_t wakes = 0, syscalls = 0;  // frameload-cli: its I/O threads' wakes and system calls so far
  Stalls stalls;                     // frameload-cli: its I/O threads' stalls so far
  std::vector<ClientReading> clients;
  std::vector<StepFigures> steps;  // frameload-cli running a scenario: its figures step by step
};

class Traffic {
 public:
  Traffic(std::span<TClient* const> clients, TrafficSettings settings);

  const TrafficSettings& Settings() const { return settings_; }
  int Size() const { return static_cast<int>(clients_.size()); }

  // Connects clients 0..count-1 one after another (each returns when its
  // attempt has ended); a count above the table is the whole table.
  void Connect(int count);
  // Disconnects clients 0..count-1.
  void Disconnect(int count);
  // Traffic starts: the first tick is due one interval from now.
  void StartTicks();
  // One tick: the tick line (if enabled), then one stamped record from
  // each of clients 0..count-1 (unconnected ones send nothing).
  void Tick(int count);

  // Every client's figures and their sums, now. With `perClient` false the
  // per-client list stays empty (cheaper for frequent readers).
  TrafficReading Read(bool perClient = true) const;

 private:
  std::vector<TClient*> clients_;
  const TrafficSettings settings_;
  RecordBodies bodies_;
  TickSchedule schedule_;
  LatencyHistogram tickLateness_;  // µs; written by the driving thread
  LatencyHistogram tickCost_;      // µs; likewise
  Counter ticks_, missedTicks_;
};
