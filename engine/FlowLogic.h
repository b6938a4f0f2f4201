// A scenario's flow on one connection (scenario::Flow), as the engine
// drives a client: its frames go out through the client's port, its
// figures to the I/O thread's step figures and the client's counters. It
// keeps the thread's count of flows that wait for a reply before they go
// on (`awaiting`): while any does, a reply wakes the loop at once.
//
// Threads: its I/O thread only. Ownership: the plan, the figures, the
// workspace and the port belong to the I/O thread and outlive it.
#pragma once

#include "ConnectionLogic.h"
#include "Flow.h"

class FlowLogic final : public ConnectionLogic, scenario::Outbox {
 public:
  FlowLogic(const scenario::Plan& plan, uint32_t client, std::vector<StepFigures>& figures, ClientCounters& counters,
            EchoTimer& timer, MisrouteLog& misroutes, scenario::Workspace& workspace, Port& port, int& awaiting)
      : flow_(plan, client, figures, counters, *this, &timer, &misroutes),
        workspace_(workspace),
        port_(port),
        awaiting_(awaiting),
        pushes_(!plan.pushes.empty()) {}

  void SetLog(LogSink* sink, ClientFaultListener* listener) { flow_.SetLog(sink, listener); }

  void Opened(uint64_t connection, uint64_t now) override {
    flow_.Opened(connection, now, workspace_);
    Awaits();
  }
  void Closed() override {
    flow_.Closed();
    Awaits();
  }
  void Due(uint64_t due, uint64_t now) override {
    flow_.Due(due, now, workspace_);
    Awaits();
  }
  void Unsent(uint64_t n) override { flow_.Unsent(n); }
  bool Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now) override {
    flow_.Received(payload, arrived != 0 ? arrived : now, now, workspace_);
    Awaits();
    return true;
  }
  void Tick(uint64_t now) override {
    flow_.Tick(now, workspace_);
    Awaits();
  }
  uint64_t NextTimer() const override { return flow_.NextTimer(); }
  uint64_t InFlight() const override { return flow_.InFlight(); }
  bool PreciseReads() const override { return flow_.InFlight() > 1 || pushes_; }

 private:
  Result Ready(size_t bytes) override { return Of(port_.Ready(bytes)); }
  Result Send(std::span<const uint8_t> frame) override { return Of(port_.Send(frame, static_cast<int64_t>(frame.size()))); }
  void Close(scenario::OnFailure how) override {
    port_.Close(how == scenario::OnFailure::Stop        ? Port::After::Stop
                : how == scenario::OnFailure::Reconnect ? Port::After::Reconnect
                                                        : Port::After::Backoff);
  }
  // The thread's count, after a call that may have changed whether it waits.
  void Awaits() {
    const bool now = flow_.AwaitsReply();
    if (now != waits_) awaiting_ += now ? 1 : -1;
    waits_ = now;
  }
  static Result Of(Port::Result r) {
    return r == Port::Result::Sent ? Result::Sent : r == Port::Result::Blocked ? Result::Blocked : Result::Failed;
  }

  scenario::Flow flow_;
  scenario::Workspace& workspace_;
  Port& port_;
  int& awaiting_;
  const bool pushes_;  // the scenario declares pushes: frames may come between replies
  bool waits_ = false;
};
