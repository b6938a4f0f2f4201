// What an engine runs: the traffic's settings, the clients, the I/O
// threads, the pattern, the connect rate, and the load's stages.
#pragma once

#include <optional>

#include "LoadProfile.h"
#include "Schedule.h"
#include "Traffic.h"

struct EngineSettings {
  TrafficSettings traffic;  // target, interval, sizes, limits, sources, tick lines
  int clients = 1;
  int threads = 0;  // 0: one per core
  Pattern pattern = Pattern::Tick;
  std::optional<double> connectRate;  // connects a second; none: as fast as they complete
  // Stages (empty: every client connects first, then all send at the
  // interval). With stages, `clients` is their largest count; from
  // StartTraffic each client connects when its count is reached, sends
  // while it is wanted, and when it is no longer wanted stops sending, waits
  // up to IoThread::kLeaveDrainNs for its echoes, and disconnects.
  LoadProfile profile;
};
