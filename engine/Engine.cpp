#include "Engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IoThread.h"
#include "Stamp.h"

namespace {

LoadProfile ProfileOf(const EngineSettings& s) {
  if (!s.profile.Empty()) return s.profile;
  return LoadProfile::Constant(s.clients, static_cast<uint64_t>(s.traffic.interval.count()) * 1000);
}

}  // namespace

uint64_t ShortestIntervalNs(const EngineSettings& s) {
  uint64_t shortest = static_cast<uint64_t>(s.traffic.interval.count()) * 1000;
  for (const Stage& stage : s.profile.Stages()) {
    // A stage interval of 0 is passed over: as the minimum it would bring the gathering window
    // down to 0.
    if (stage.interval > 0) shortest = std::min<uint64_t>(shortest, stage.interval);
  }
  return shortest;
}

std::chrono::microseconds Gathering(const EngineSettings& s) {
  // Dividing by 4000 takes the quarter and turns nanoseconds into microseconds in one step: a
  // shortest interval of 10,000,000 ns allows 2,500 us. Below 4,000 ns the result is 0 and nothing
  // is gathered.
  return std::min(s.gather, std::chrono::microseconds(ShortestIntervalNs(s) / 4000));
}

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)), profile_(ProfileOf(settings_)) {
  const int threads = ThreadsFor(settings_);
  targets_ = ResolveTarget(settings_.traffic.host, settings_.traffic.port);
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(std::make_unique<IoThread>(settings_, profile_, targets_, i, threads));
  }
}

Engine::~Engine() { threads_.clear(); }

int Engine::ThreadsFor(const EngineSettings& settings) {
  const int asked =
      settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0, which the lower bound lifts to 1. The inner max keeps the
  // upper bound from falling below the lower, as clamp requires. With 8 asked and 3 clients the
  // result is 3.
  return std::clamp(asked, 1, std::max(1, settings.clients));
}

// The commands refer to locals of this call, so it must not return before the last has run. Calls
// of `command` may overlap on different threads, and calling this from an I/O thread would leave
// it waiting for itself.
template <class Command>
void Engine::OnEveryThread(Command command) {
  std::mutex mutex;
  std::condition_variable done;
  size_t left = threads_.size();
  for (auto& thread : threads_) {
    IoThread* t = thread.get();
    t->Post([&, t] {
      command(*t);
      std::lock_guard lock(mutex);
      // Notified with the lock held, so the waiter cannot see 0, return and destroy the condition
      // variable before notify_all is done.
      if (--left == 0) done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return left == 0; });
}

void Engine::SetFaultListeners(const std::vector<ClientFaultListener*>& listeners) {
  if (listeners.empty()) return;
  for (size_t i = 0; i < threads_.size(); ++i) {
    ClientFaultListener* listener = listeners[listeners.size() == 1 ? 0 : i];
    threads_[i]->Post([t = threads_[i].get(), listener] { t->SetFaultListener(listener); });
  }
  OnEveryThread([](IoThread&) {});  // every thread has taken its listener
}

void Engine::SetLogSinks(const std::vector<LogSink*>& sinks) {
  for (size_t i = 0; i < threads_.size() && i < sinks.size(); ++i) {
    threads_[i]->Post([t = threads_[i].get(), sink = sinks[i]] { t->SetLogSink(sink); });
  }
  OnEveryThread([](IoThread&) {});  // every thread has taken its sink
}

void Engine::Connect() {
  // One start time for every thread gives connects paced by the rate a common origin. The rate is
  // passed on only when there are no stages.
  const uint64_t start = StampClock();
  const std::optional<double> rate = settings_.profile.Empty() ? settings_.connectRate : std::nullopt;
  OnEveryThread([start, rate](IoThread& t) { t.StartConnects(start, rate); });
}

int Engine::ConnectsEnded() const {
  int n = 0;
  for (const auto& t : threads_) n += t->ConnectsEnded();
  return n;
}

std::string Engine::ConnectFailure() const {
  for (const auto& t : threads_) {
    if (std::string words = t->FirstConnectFailure(); !words.empty()) return words;
  }
  return "";
}

void Engine::AbandonConnects() {
  for (auto& t : threads_) t->AbandonConnects();
}

void Engine::StartTraffic() {
  const uint64_t start = StampClock();
  OnEveryThread([start](IoThread& t) { t.StartTraffic(start); });
}

void Engine::StopTraffic() {
  const uint64_t at = StampClock();
  OnEveryThread([at](IoThread& t) { t.StopTraffic(at); });
}

void Engine::Disconnect() {
  OnEveryThread([](IoThread& t) { t.DisconnectAll(); });
}

// Each I/O thread reads its own clients and figures at one moment of its
// own (between its passes), so that every figure of a thread counts the
// same events: an echo is in its client's matched count exactly when its
// latency is in the histograms.
TrafficReading Engine::Read(bool perClient, bool figuresStart) const {
  std::vector<TrafficReading> parts(threads_.size());
  std::mutex mutex;
  std::condition_variable done;
  size_t left = threads_.size();
  for (size_t i = 0; i < threads_.size(); ++i) {
    IoThread* t = threads_[i].get();
    t->Post([&, t, i] {
      if (figuresStart) t->MarkFigures();
      // Each thread writes an element of its own, so this needs no lock; the decrement under the
      // mutex then makes the write visible to the reader.
      parts[i] = t->Read(perClient);
      std::lock_guard lock(mutex);
      if (--left == 0) done.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left == 0; });
  }
  TrafficReading r;
  // Stamped after the last thread has answered, so it is no earlier than any part's own moment.
  r.at = StampClock();
  for (TrafficReading& part : parts) {
    r.latency.Add(part.latency);
    r.latencyFromDue.Add(part.latencyFromDue);
    r.tickLateness.Add(part.tickLateness);
    r.tickCost.Add(part.tickCost);
    r.connectLatency.Add(part.connectLatency);
    r.tls.Add(part.tls);
    r.ticks += part.ticks;
    r.loopBusyNs.push_back(part.loopBusyNs.front());
    r.loopCpuNs.push_back(part.loopCpuNs.front());
    r.wakes += part.wakes;
    r.syscalls += part.syscalls;
    r.stalls.Add(part.stalls);
    r.connected += part.connected;
    r.totals.Add(part.totals);
    if (r.steps.empty()) {
      r.steps = std::move(part.steps);
    } else {
      for (size_t i = 0; i < part.steps.size() && i < r.steps.size(); ++i) r.steps[i].Add(part.steps[i]);
    }
  }
  if (!perClient) return r;
  // Client k is slot k / threads of thread k % threads: in the run's order.
  r.clients.reserve(static_cast<size_t>(settings_.clients));
  // With 3 threads, client 7 is slot 2 of thread 1 (7 / 3 and 7 % 3).
  for (size_t k = 0; k < static_cast<size_t>(settings_.clients); ++k) {
    r.clients.push_back(std::move(parts[k % parts.size()].clients[k / parts.size()]));
  }
  return r;
}
