// Engine: frameload-cli's clients, driven from a few event loops instead
// of a thread each, so that one machine holds tens of thousands of them.
//
// Each I/O thread owns a share of the clients (client k on thread
// k % threads) and does everything for them on one epoll loop: connects
// (non-blocking, several at once, each bounded by the connect time-out, a
// name's addresses tried in turn), sends on an absolute schedule of its own
// (a timerfd, never a UI timer) and receives. What a client does with its
// bytes is its ClientCore, the same as the window's TClient: same lines,
// same counters, same echo accounting.
//
// Sends never block. A record leaves when it is due or, if the thread is
// behind, as soon as it can: it keeps its due time (its latency from due
// time counts the wait) and is counted late when it leaves more than 1 ms
// after it. What the socket does not take waits in a queue of at most
// kQueueBytes per client; a record that would overflow it is not sent and
// is counted blocked.
//
// Under stages (EngineSettings::profile) clients join and leave as the
// count moves, and the rounds follow the changing interval (LoadProfile).
//
// Figures: each client's counters are exact; its latency is kept coarse
// (CoarseHistogram). The run's latency histograms (from write, from due
// time) and the send lateness are kept per thread, exact, and added on
// reading: a reader never walks the clients' histograms except when it
// asks for per-client figures.
//
// Threads: every public member is called from one controlling thread,
// except AbandonConnects (any thread: a signal watcher) and Read (any
// thread). The I/O threads take commands through a queue and an eventfd.
// Ownership: owns its I/O threads, clients and sockets; the destructor
// stops the threads and closes every socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FaultListener.h"
#include "LoadProfile.h"
#include "indy/IdAddress.h"
#include "SendSchedule.h"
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
  // up to kLeaveDrainNs for its echoes, and disconnects.
  LoadProfile profile;
};

class Engine {
 public:
  static constexpr size_t kQueueBytes = 8 * 1024;
  static constexpr uint64_t kLateNs = 1'000'000;
  // Connects one thread keeps in progress at once, when not paced by a rate.
  static constexpr int kConnectsInProgress = 256;
  // The longest a client that leaves under stages waits for its echoes.
  static constexpr uint64_t kLeaveDrainNs = 2'000'000'000;

  // Creates the clients and starts the I/O threads. Throws
  // std::system_error or std::bad_alloc when the system refuses, and
  // std::runtime_error when the target's name does not resolve.
  explicit Engine(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int Threads() const;
  // The I/O threads an engine of `settings` runs: as asked, or one per
  // core, at least one and at most one per client.
  static int ThreadsFor(const EngineSettings& settings);
  int Clients() const { return settings_.clients; }
  const LoadProfile& Profile() const { return settings_.profile; }

  // Every fault a client logs is also told to `listener` (null: none),
  // which must outlive the engine. Before Connect.
  void SetFaultListener(ClientFaultListener* listener);
  // Starts connecting every client (client k at k / rate s with a rate);
  // returns at once.
  void Connect();
  // Clients whose connect has ended, connected or not.
  int ConnectsEnded() const;
  // Connects in progress give up ("Connect abandoned."), later ones are
  // not tried. Any thread.
  void AbandonConnects();
  // Records start now: each client's first is due one interval (with
  // poisson, one random gap) from now. With stages, the stages start now.
  void StartTraffic();
  // No record is due any more; what is queued still goes out.
  void StopTraffic();
  // Disconnects every client (each logs "TClient::Disconnect()", as the
  // window's clients do) and returns when all are closed.
  void Disconnect();

  // Every client's figures and their sums, now; with `perClient` false the
  // per-client list stays empty (and no client histogram is read).
  TrafficReading Read(bool perClient) const;

 private:
  struct Client;
  class Loop;

  // Runs `command` on every I/O thread and waits until each has.
  template <class Command>
  void OnEveryLoop(Command command);

  const EngineSettings settings_;
  std::vector<Address> targets_;  // the target's addresses, in the order tried
  std::vector<std::unique_ptr<Loop>> loops_;
};
