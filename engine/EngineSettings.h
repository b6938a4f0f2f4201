// What an engine runs: the traffic's settings, the clients, the I/O
// threads, the pattern, the connect rate, and the load's stages.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "EventLoop.h"
#include "LoadProfile.h"
#include "Plan.h"
#include "Schedule.h"
#include "Tls.h"
#include "Traffic.h"

struct EngineSettings {
  TrafficSettings traffic;  // target, interval, sizes, limits, sources, tick lines
  int clients = 1;
  int threads = 0;  // 0: one per core
  Pattern pattern = Pattern::Tick;
  std::optional<double> connectRate;  // connects a second; none: as fast as they complete
  // The loops' gathering window (see EventLoop): what falls due or arrives
  // within it is taken in one wake. 0: every event wakes a loop at once.
  // The engine takes at most a quarter of the shortest interval
  // (Gathering), so that gathering never makes a send an interval late.
  std::chrono::microseconds gather{0};
  // What the loops wait on (EventLoop.h): the ring where the kernel offers
  // it.
  IoKind io = DefaultIo();
  // A scenario to run instead of the test records (null: the test
  // records); it must outlive the engine.
  const scenario::Plan* plan = nullptr;
  // The frames inside TLS with this client context (null: plain TCP).
  std::shared_ptr<const TlsClient> tls;
  // Connections that come back (all off by default: a client whose
  // connection ends stays away, its records counted skipped).
  struct Reconnect {
    // A client whose connection the server ended, or whose connect failed
    // while the traffic runs, connects again after a backoff: `least`
    // doubled for each attempt since one that got a frame back, at most
    // `most`, drawn between half of it and all of it.
    bool enabled = false;
    std::chrono::milliseconds least{100}, most{5000};
    // Each client closes on purpose and connects again every `churn` (0:
    // never), its echoes awaited first (up to ConnectionLife::kLeaveDrainNs):
    // spread over the clients (client k at k/N of each period) or, with
    // `churnTick`, all at once.
    std::chrono::milliseconds churn{0};
    bool churnTick = false;
  } reconnect;
  // Stages (empty: every client connects first, then all send at the
  // interval). With stages, `clients` is their largest count; from
  // StartTraffic each client connects when its count is reached, sends
  // while it is wanted, and when it is no longer wanted stops sending, waits
  // up to ConnectionLife::kLeaveDrainNs for its echoes, and disconnects.
  LoadProfile profile;
};

// The gathering window an engine of `settings` uses: as asked, at most a
// quarter of the load's shortest interval.
std::chrono::microseconds Gathering(const EngineSettings& settings);
// The load's shortest interval, ns.
uint64_t ShortestIntervalNs(const EngineSettings& settings);
