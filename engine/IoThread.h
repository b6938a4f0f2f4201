// One I/O thread of the engine and its share of the clients (client k on
// thread k % threads). Its event loop ties three pieces together and feeds
// each client's logic (ClientCore: the stamp, the walk, the echo
// accounting, the lines) what they report:
//
//              +-------------------- EventLoop --------------------+
//   commands ->| Connector      Schedule          Connections       |
//              | (connects,     (who is wanted,   (sockets, send    |
//              |  time-outs)     when each sends)  queues, frames)  |
//              +------------------------|---------------------------+
//                                ClientCore of each client
//
// Readers ask the thread for its figures (Read, posted to it), so that a
// reading counts the same events in every figure. Besides the commands,
// only ConnectsEnded and AbandonConnects are for other threads; everything
// else is the thread's own and is touched on it alone (asserted in debug
// and sanitizer builds).
//
// Ownership: owns its thread, clients, connections and sockets; the
// destructor stops the thread and closes every socket. The settings, the
// profile and the target addresses belong to the engine and outlive it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClientCore.h"
#include "CoarseHistogram.h"
#include "Connection.h"
#include "ConnectionLife.h"
#include "ConnectionLogic.h"
#include "Connector.h"
#include "Counters.h"
#include "EngineSettings.h"
#include "EventLoop.h"
#include "Histogram.h"
#include "Net.h"
#include "RecordBodies.h"
#include "Schedule.h"
#include "Stalls.h"
#include "StepFigures.h"
#include "Tls.h"
#include "TlsFigures.h"

static_assert(kTlsFailures == TlsFigures::kFailures.size());

namespace scenario {
struct Workspace;
}

// What one I/O thread measures for all its clients, exact: echo latency
// from each record's write and from its due time, how late each send left
// and what each pass of sends cost (µs), the rounds of the interval that
// passed (thread 0 only), and the thread's working time (ns outside its
// waits). Written by the thread, read by any.
struct ThreadFigures {
  LatencyHistogram latency, fromDue, lateness, cost;
  Counter rounds;
  Counter busyNs;  // outside its waits
  Counter wakes, syscalls;  // the loop's wakes and system calls so far
  LatencyHistogram connect;  // µs from each connect's start to its connection
  LatencyHistogram handshake;  // µs of each TLS handshake, from the TCP connect's end
  std::array<Counter, kTlsFailures> handshakeFailures;  // by TlsFailure
  Counter resumed;             // handshakes that resumed a session
  Counter notResumed;          // handshakes that offered a session and made a full one
  std::string protocol, cipher;  // of the first handshake that ended well (the thread's own, read on it)
  Stalls stalls;             // the thread's own, read on it (IoThread::Read)
};

// One client's logic and what it measures: its counters, misroutes and
// coarse latency. Written by its I/O thread; readers take them through the
// thread (IoThread::Read).
struct EngineClient final : EchoTimer {
  EngineClient(uint32_t number, ThreadFigures& figures) : core(number, counters, misroutes, *this), figures_(figures) {}

  void Record(uint64_t fromWrite, uint64_t fromDue) override {
    figures_.latency.Record(fromWrite);
    figures_.fromDue.Record(fromDue);
    coarse.Record(fromWrite);
  }

  ClientCounters counters;
  MisrouteLog misroutes;
  CoarseHistogram coarse;
  ClientCore core;

 private:
  ThreadFigures& figures_;
};

class IoThread final : Connector::Outcome, ConnectionLife::Hands {
 public:
  static constexpr uint64_t kLateNs = 1'000'000;
  // Records sent in one pass, at most: a loop that has fallen behind goes
  // back to its sockets and commands between passes.
  static constexpr int kSendsPerPass = 256;
  // How long the sends due when the traffic stops may take, at most.
  static constexpr uint64_t kStopSendingNs = 50'000'000;

  // Throws std::system_error or std::bad_alloc when the system refuses.
  IoThread(const EngineSettings& settings, const LoadProfile& profile, const std::vector<NetAddress>& targets, int id,
           int threads);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // --- any thread ---
  // Runs `command` on the thread, soon.
  void Post(std::function<void()> command) { loop_->Post(std::move(command)); }
  // Connects in progress give up, later ones are not started.
  void AbandonConnects();
  int ConnectsEnded() const { return connectsEnded_.load(std::memory_order_relaxed); }
  // The words of its first failed connect ("Socket Error # 111 Connection
  // refused"), or empty.
  std::string FirstConnectFailure() const {
    return firstFailureSet_.load(std::memory_order_acquire) ? firstFailure_ : std::string();
  }

  // --- commands: on the thread (through Post) ---
  // Its clients' figures and its own, all at this one moment.
  TrafficReading Read(bool perClient) const;
  // The run's figures begin now: replies to what was sent before count
  // with the warm-up (ClientCore::SetFiguresFrom).
  void MarkFigures();
  void SetFaultListener(ClientFaultListener* listener);
  // The clients' lines and the tick lines go to `sink` (null: printf).
  void SetLogSink(LogSink* sink);
  // Every client connects, client n at `start` + n / rate s with a rate.
  void StartConnects(uint64_t start, std::optional<double> rate);
  void StartTraffic(uint64_t start);
  // No record is due after `at` any more; what is queued still goes out.
  void StopTraffic(uint64_t at);
  // Every client disconnects (each logs "TClient::Disconnect()").
  void DisconnectAll();

 public:
 private:
  // A client's way out: sends on its connection; a failure disconnects it.
  class SlotPort final : public Port {
   public:
    SlotPort(IoThread& thread, uint32_t slot) : thread_(thread), slot_(slot) {}
    Result Ready(size_t bytes) override;
    Result Send(std::span<const uint8_t> frame, int64_t record) override;
    void Close(After after) override;

   private:
    IoThread& thread_;
    const uint32_t slot_;
  };
  struct Timer {
    uint64_t at;
    uint32_t slot;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  void Run();
  uint64_t NextWake() const;
  void OnEvent(const epoll_event& event);
  void Receive(uint32_t slot);
  // The sends due; `*cameDue` counts those that came due after the pass
  // began at `passBegan` (delayed, if the pass stalls). It stops at
  // `until` (0: once it has taken as long as a stall), so that a pass of
  // slow sends (a scenario's hooks) leaves the loop its sockets and
  // commands. True: it took as many or as long as a pass may.
  // Only sends due by `dueBy` are taken.
  bool SendDue(uint64_t passBegan, uint64_t* cameDue, uint64_t until = 0, uint64_t dueBy = UINT64_MAX);
  // The rounds of the interval begun by `now` (thread 0 counts them, a
  // tick line each where the traffic writes them).
  void CountRounds(uint64_t now);
  void NoteStall(const Stall& stall);
  void MakeLogic();
  void Timers(uint64_t now);
  void Rearm(uint32_t slot);
  void SendFailed(uint32_t slot, const std::string& words, int64_t size);
  // ConnectionLife's hands.
  void Connect(uint32_t slot, uint64_t at) override;
  void Disconnect(uint32_t slot) override;
  void Close(uint32_t slot) override;
  uint64_t InFlight(uint32_t slot) const override;
  void Reconnecting(uint32_t slot, ConnectionLife::Cause cause) override;
  void Away(uint32_t slot, uint64_t ns) override;
  bool Abandoned() const override { return abandon_.load(std::memory_order_relaxed); }
  // The connector's outcomes.
  void Attempting(uint32_t slot) override;
  void Connected(uint32_t slot, uint64_t shakeNs) override;
  void ConnectFailed(uint32_t slot, const std::string& words, bool handshake) override;

  friend class SlotPort;

  const EngineSettings& settings_;
  const int id_;
  const bool staged_;
  const bool hooked_;  // a scenario with Lua hooks: a send may take a while of the client's own
  const std::vector<uint32_t> numbers_;  // the run's number of each slot's client
  ThreadFigures figures_;
  std::vector<std::unique_ptr<EngineClient>> clients_;  // by slot
  std::atomic<int> connectsEnded_{0};
  std::atomic<bool> abandon_{false};
  std::string firstFailure_;                   // written once, before firstFailureSet_
  std::atomic<bool> firstFailureSet_{false};

  // The thread's own.
  const std::unique_ptr<EventLoop> loop_;  // settings.io's
  std::vector<Connection> connections_;   // by slot
  std::vector<SlotPort> ports_;           // by slot
  std::vector<TlsTransport*> tls_;        // by slot: its connection's TLS (owned by it), or none
  std::vector<uint32_t> held_;            // slots whose transport holds bytes read, to read on the next wake
  std::vector<std::unique_ptr<ConnectionLogic>> logic_;  // by slot: test records, or a scenario's flow
  std::vector<StepFigures> steps_;        // a scenario's figures, step by step
  std::unique_ptr<scenario::Workspace> workspace_;  // a scenario's flows' shared buffers
  int awaiting_ = 0;                // of its flows, the ones that wait for a reply to go on
  uint64_t figuresFrom_ = 0;        // when the run's figures began (0: not yet)
  uint64_t gathered_ = 0;           // the gathering window of this wake (ns)
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::vector<uint64_t> armed_;           // by slot: the timer its logic asked for (UINT64_MAX: none)
  Connector connector_;
  Schedule schedule_;
  ConnectionLife life_;  // who is connected, leaving, away, coming back
  LogSink* log_ = nullptr;
  ClientFaultListener* listener_ = nullptr;
  int64_t realtimeOffset_ = 0;  // CLOCK_REALTIME minus the loop's clock, as of the last wake
  const uint64_t stallNs_;      // a wake this much later than asked, or a pass this long, is a stall
  uint64_t stallFrom_ = 0, stallTo_ = 0;  // the last stall: sends due within it were delayed by it
  std::mt19937_64 random_;
  RecordBodies bodies_;
  std::vector<uint8_t> frame_;         // the frame being sent
  std::vector<uint8_t> in_;            // what a read takes
  std::vector<uint8_t> receiveArea_;   // where the walk copies bodies
  bool stoppedInPass_ = false;  // the traffic stopped within this pass (StopTraffic)
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above is built
};
