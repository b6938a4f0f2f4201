// Engine: frameload-cli's clients, driven from a few event loops instead
// of a thread each, so that one machine holds tens of thousands of them.
// Each I/O thread (IoThread) owns a share of the clients and does
// everything for them on one loop: connects (Connector), sends on the
// run's schedule (Schedule), moves bytes (Connection). What a client does
// with its bytes is its ClientCore, the same as the window's TClient: the
// same lines, counters and echo accounting.
//
// Sends never block. A record leaves when it is due or, if the thread is
// behind, as soon as it can: it keeps its due time (its latency from due
// time counts the wait) and is counted late when it leaves more than 1 ms
// after it. What the socket does not take waits in a queue of at most
// Connection::kQueueBytes per client (on the io_uring loop, behind what
// the loop holds of it: UringLoop::kMostNext, and a pass's sends in
// flight); a record that would overflow it is not sent and is counted
// blocked.
//
// Figures: each client's counters are exact; its latency is kept coarse
// (CoarseHistogram). The run's latency histograms (from write, from due
// time) and the send lateness are kept per thread, exact, and added on
// reading: a reader never walks the clients' histograms except when it
// asks for per-client figures.
//
// Threads: every public member is called from one controlling thread,
// except AbandonConnects (any thread: a signal watcher) and Read (any
// thread). The I/O threads take commands through their loops. Ownership:
// owns its I/O threads; the destructor stops them and closes every socket.
#pragma once

#include <memory>
#include <vector>

#include "EngineSettings.h"
#include "FaultListener.h"
#include "LogSink.h"
#include "Net.h"

class IoThread;

class Engine {
 public:
  // Creates the clients and starts the I/O threads. Throws
  // std::system_error or std::bad_alloc when the system refuses, and
  // std::runtime_error when the target's name does not resolve.
  explicit Engine(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int Threads() const { return static_cast<int>(threads_.size()); }
  // The I/O threads an engine of `settings` runs: as asked, or one per
  // core, at least one and at most one per client.
  static int ThreadsFor(const EngineSettings& settings);
  int Clients() const { return settings_.clients; }
  const EngineSettings& Settings() const { return settings_; }
  // The load: the stages, or a constant count at the interval.
  const LoadProfile& Profile() const { return profile_; }

  // Every fault a client of I/O thread i logs is also told to
  // `listeners[i]` (one listener alone is told every thread's), called on
  // that thread; they must outlive the engine. Before Connect.
  void SetFaultListeners(const std::vector<ClientFaultListener*>& listeners);
  // The lines of the clients of I/O thread i (and its tick lines) go to
  // `sinks[i]` instead of standard output; the sinks must outlive the
  // engine. Before Connect.
  void SetLogSinks(const std::vector<LogSink*>& sinks);
  // Starts connecting every client (client k at k / rate s with a rate);
  // returns at once.
  void Connect();
  // Clients whose connect has ended, connected or not.
  int ConnectsEnded() const;
  // The words of a failed connect ("Socket Error # 111 Connection
  // refused"), or empty when none failed. Any thread.
  std::string ConnectFailure() const;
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
  // per-client list stays empty (and no client histogram is read). With
  // `figuresStart`, the run's figures begin at this reading: a reply to a
  // request sent before it counts with what came before (a warm-up).
  TrafficReading Read(bool perClient, bool figuresStart = false) const;

 private:
  // Runs `command` on every I/O thread and waits until each has.
  template <class Command>
  void OnEveryThread(Command command);

  const EngineSettings settings_;
  const LoadProfile profile_;
  std::vector<NetAddress> targets_;  // the target's addresses, in the order tried
  std::vector<std::unique_ptr<IoThread>> threads_;
};
