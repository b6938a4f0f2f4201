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

// One client's figures as readers take them: its counters and its coarse
// latency as it is (no full histogram built), its extremes exact.
ClientReading ReadClient(const EngineClient& c) {
  const bool connected = c.open.load(std::memory_order_acquire);
  ClientReading r;
  r.index = c.core.Number();
  r.connected = connected;
  r.totals = c.counters.Read(c.core.InFlight(c.connection.load(std::memory_order_relaxed)));
  c.coarse.ForEach([&](size_t bucket, uint64_t n) { r.latency.buckets.emplace_back(static_cast<uint16_t>(bucket), n); });
  if (!r.latency.buckets.empty()) {
    r.latency.min = c.coarse.Min();
    r.latency.max = c.coarse.Max();
  }
  r.latencyCount = r.latency.Count();
  r.p50 = r.latency.Percentile(50);
  r.p99 = r.latency.Percentile(99);
  r.max = r.latency.max;
  std::array<uint32_t, MisrouteLog::kKept> senders{};
  const int misroutes = c.misroutes.Read(&senders);
  r.misroutedFrom.assign(senders.begin(), senders.begin() + misroutes);
  return r;
}

}  // namespace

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
  return std::clamp(asked, 1, std::max(1, settings.clients));
}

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
  const uint64_t start = StampClock();
  const std::optional<double> rate = settings_.profile.Empty() ? settings_.connectRate : std::nullopt;
  OnEveryThread([start, rate](IoThread& t) { t.StartConnects(start, rate); });
}

int Engine::ConnectsEnded() const {
  int n = 0;
  for (const auto& t : threads_) n += t->ConnectsEnded();
  return n;
}

void Engine::AbandonConnects() {
  for (auto& t : threads_) t->AbandonConnects();
}

void Engine::StartTraffic() {
  const uint64_t start = StampClock();
  OnEveryThread([start](IoThread& t) { t.StartTraffic(start); });
}

void Engine::StopTraffic() {
  OnEveryThread([](IoThread& t) { t.StopTraffic(); });
}

void Engine::Disconnect() {
  OnEveryThread([](IoThread& t) { t.DisconnectAll(); });
}

TrafficReading Engine::Read(bool perClient) const {
  TrafficReading r;
  r.at = StampClock();
  for (const auto& t : threads_) {
    const ThreadFigures& f = t->Figures();
    f.latency.AddTo(r.latency);
    f.fromDue.AddTo(r.latencyFromDue);
    f.lateness.AddTo(r.tickLateness);
    f.cost.AddTo(r.tickCost);
    r.ticks += f.rounds.Get();
    r.loopBusyNs.push_back(f.busyNs.Get());
  }
  if (perClient) r.clients.reserve(static_cast<size_t>(settings_.clients));
  // Client k is slot k / threads of thread k % threads: read in the run's order.
  const size_t threads = threads_.size();
  for (size_t k = 0; k < static_cast<size_t>(settings_.clients); ++k) {
    const EngineClient& c = *threads_[k % threads]->Clients()[k / threads];
    if (perClient) {
      r.clients.push_back(ReadClient(c));
      r.connected += r.clients.back().connected;
      r.totals.Add(r.clients.back().totals);
      continue;
    }
    r.connected += c.open.load(std::memory_order_acquire);
    r.totals.Add(c.counters.Read(c.core.InFlight(c.connection.load(std::memory_order_relaxed))));
  }
  return r;
}
