#include "IoThread.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

#include "FlowLogic.h"
#include "Packet.h"
#include "RingTransport.h"
#include "Stamp.h"
#include "TestRecords.h"
#include "WireFormat.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;

Connector::Settings ConnectorSettings(const TrafficSettings& traffic) {
  return {traffic.connectTimeout, traffic.sources};
}

// The run's clients this thread drives: k with k % threads == id.
std::vector<uint32_t> NumbersOf(int id, int threads, int clients) {
  std::vector<uint32_t> numbers;
  for (int k = id; k < clients; k += threads) numbers.push_back(static_cast<uint32_t>(k));
  return numbers;
}

// The clients' connections, reading frames as the run's wire writes them.
std::vector<Connection> ConnectionsFor(EventLoop& loop, size_t count, const EngineSettings& settings) {
  int32_t maxFrame = settings.traffic.maxFrame;
  FrameFormat format;
  std::optional<FrameFormat> first;
  if (settings.plan != nullptr) {
    const scenario::Wire& wire = settings.plan->scenario->wire;
    format = FrameFormatOf(wire);
    if (!wire.firstReply.empty()) first = FrameFormatOf(*settings.plan->scenario->Type(wire.firstReply));
    maxFrame = wire.maxFrame;
  }
  std::vector<Connection> connections;
  connections.reserve(count);
  for (size_t slot = 0; slot < count; ++slot) {
    connections.emplace_back(loop, static_cast<uint32_t>(slot), maxFrame, format, first);
  }
  return connections;
}

// One client's figures as readers take them: its counters and its coarse
// latency as it is (no full histogram built), its extremes exact.
ClientReading ReadClient(const EngineClient& c, bool connected, uint64_t inFlight) {
  ClientReading r;
  r.index = c.core.Number();
  r.connected = connected;
  r.totals = c.counters.Read(connected ? inFlight : 0);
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

int64_t RealtimeNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The calling thread's CPU time, ns.
uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

// While reads gather, a connection that may await several replies is read
// a frame at a time, each reply timed by the kernel's time of its own last
// bytes (Receive). The ring's receives take what arrived between two waits
// in one piece, with one time: such connections read and write their
// sockets themselves, the ring saying when they can.
bool ReadsEachFrameApart(const EngineSettings& settings) {
  return settings.plan != nullptr && settings.plan->repliesOverlap && Gathering(settings).count() > 0;
}

uint64_t Seed(int id) { return std::random_device{}() ^ static_cast<uint64_t>(id) << 32; }

}  // namespace

IoThread::IoThread(const EngineSettings& settings, const LoadProfile& profile, const std::vector<NetAddress>& targets,
                   int id, int threads)
    : settings_(settings),
      id_(id),
      staged_(!settings.profile.Empty()),
      hooked_(settings.plan != nullptr && !settings.plan->hooks.empty()),
      numbers_(NumbersOf(id, threads, settings.clients)),
      loop_(EventLoop::Make(settings.io)),
      connections_(ConnectionsFor(*loop_, numbers_.size(), settings)),
      connector_(ConnectorSettings(settings.traffic), targets, connections_, *this),
      schedule_(profile, settings.pattern, !staged_, Seed(id)),
      life_(settings, schedule_, numbers_, Seed(id), *this),
      stallNs_(std::max(ShortestIntervalNs(settings), kLeastStallNs)),
      random_(Seed(id)),
      bodies_(settings.traffic.minBody, settings.traffic.maxBody),
      in_(kReadBytes),
      receiveArea_(ReceiveBodyCapacity) {
  if (settings.tls) {
    for (Connection& c : connections_) {
      auto transport = std::make_unique<TlsTransport>(settings.tls);
      tls_.push_back(transport.get());
      c.SetTransport(std::move(transport));
    }
  } else if (loop_->Kind() == IoKind::Uring && !ReadsEachFrameApart(settings)) {
    // Plain TCP goes through the ring; TLS reads and writes its socket
    // itself, the ring saying when it can, and so does plain TCP where
    // frames are read one at a time (ReadsEachFrameApart).
    for (Connection& c : connections_) c.SetTransport(std::make_unique<RingTransport>(static_cast<UringLoop&>(*loop_)));
  }
  for (uint32_t number : numbers_) {
    schedule_.Add(number);
    clients_.push_back(std::make_unique<EngineClient>(number, figures_));
    clients_.back()->core.SetFiguresFrom(&figuresFrom_);
  }
  MakeLogic();
  thread_ = std::thread([this] { Run(); });
}

// Each client's logic: a scenario's flow when the run has one, frameload's
// test records otherwise.
void IoThread::MakeLogic() {
  ports_.reserve(clients_.size());
  armed_.assign(clients_.size(), UINT64_MAX);
  if (settings_.plan != nullptr) {
    steps_ = settings_.plan->EmptyFigures();
    workspace_ = std::make_unique<scenario::Workspace>();
    workspace_->random.seed(Seed(id_));
    workspace_->lateness = &figures_.lateness;
    // The Lua file ran when the scenario was planned; one that fails now
    // (changed since) leaves the hooks unloaded, and each step that calls
    // one fails, its log line saying why.
    std::string why;
    scenario::LoadHooks(*settings_.plan, *workspace_, &why);
  }
  const TestRecords::Shared shared{&bodies_, &random_, &frame_, &receiveArea_, &figures_.lateness};
  for (uint32_t slot = 0; slot < clients_.size(); ++slot) {
    ports_.emplace_back(*this, slot);
    EngineClient& c = *clients_[slot];
    if (settings_.plan != nullptr) {
      logic_.push_back(std::make_unique<FlowLogic>(*settings_.plan, c.core.Number(), steps_, c.counters, c, c.misroutes,
                                                   *workspace_, ports_.back(), awaiting_));
    } else {
      logic_.push_back(std::make_unique<TestRecords>(c.core, shared, ports_.back()));
    }
  }
}

IoThread::~IoThread() {
  loop_->Post([this] { stop_ = true; });
  thread_.join();
}

void IoThread::AbandonConnects() {
  abandon_.store(true, std::memory_order_relaxed);
  loop_->Wake();
}

void IoThread::Run() {
  loop_->BindToThisThread();
  const uint64_t gathering = static_cast<uint64_t>(Gathering(settings_).count()) * 1000;
  bool behind = false;  // the last pass left work undone (it took as much as a pass may)
  while (!stop_) {
    // No gathering while a connect is in progress (its end is seen when it
    // comes, so that connect latency holds no wait of the loop's own), nor
    // while the loop is behind. While a scenario's flow waits for a reply
    // to go on, a reply wakes the loop at once: the step after it is not
    // held for the window.
    gathered_ = connector_.Busy() || behind ? 0 : gathering;
    loop_->SetGathering(gathered_, awaiting_ == 0);
    const uint64_t waited = StampClock();
    const auto events = loop_->Wait(NextWake());
    const uint64_t woke = StampClock();
    realtimeOffset_ = RealtimeNs() - static_cast<int64_t>(woke);
    // Woken later than it asked (or than it began to wait, when what it
    // waited for was due already): the machine paused the thread.
    if (const uint64_t end = std::max(loop_->LastWaitEnd(), waited); end != UINT64_MAX && woke > end + stallNs_) {
      NoteStall({end, woke - end, false});
    }
    behind = loop_->Filled();
    for (const epoll_event& e : events) OnEvent(e);
    if (!held_.empty()) {
      std::vector<uint32_t> held;
      held.swap(held_);
      for (uint32_t slot : held) {
        if (life_.Open(slot) && connections_[slot].Holding()) Receive(slot);
        int error = 0;
        if (life_.Open(slot) && connections_[slot].WriteWaitsForReadable() && !connections_[slot].Flush(&error)) {
          SendFailed(slot, connections_[slot].Words(error), 0);
        }
      }
    }
    loop_->RunPosted();
    if (abandon_.load(std::memory_order_relaxed)) connector_.Abandon();
    const uint64_t now = StampClock();
    life_.Run(now);
    connector_.Run(now);
    Timers(now);
    uint64_t cameDue = 0;
    behind |= SendDue(woke, &cameDue);
    const uint64_t done = StampClock();
    // A pass in which the traffic stopped took its last sends: no stall.
    const bool stopped = std::exchange(stoppedInPass_, false);
    if (!stopped && done - woke > stallNs_) {  // its own work held it (or a pause fell within the pass)
      figures_.stalls.delayedSends += cameDue;  // what it sent late itself
      NoteStall({woke, done - woke, true});
    }
    figures_.busyNs.Add(done - woke);
    figures_.wakes.Set(loop_->Wakes());
    figures_.syscalls.Set(loop_->Syscalls());
  }
}

uint64_t IoThread::NextWake() const {
  if (!held_.empty()) return 0;  // bytes read wait in a transport
  uint64_t at = std::min({schedule_.NextSend(), life_.NextWake(), connector_.NextWake()});
  if (id_ == 0) at = std::min(at, schedule_.NextRound());
  if (!timers_.empty()) at = std::min(at, timers_.top().at);
  return at;
}

// --- commands ---

TrafficReading IoThread::Read(bool perClient) const {
  loop_->AssertInLoopThread();
  TrafficReading r;
  figures_.latency.AddTo(r.latency);
  figures_.fromDue.AddTo(r.latencyFromDue);
  figures_.lateness.AddTo(r.tickLateness);
  figures_.cost.AddTo(r.tickCost);
  figures_.connect.AddTo(r.connectLatency);
  figures_.handshake.AddTo(r.tls.handshake);
  for (size_t i = 0; i < r.tls.failures.size(); ++i) r.tls.failures[i] = figures_.handshakeFailures[i].Get();
  r.tls.resumed = figures_.resumed.Get();
  r.tls.notResumed = figures_.notResumed.Get();
  r.tls.on = !tls_.empty();
  r.tls.protocol = figures_.protocol;
  r.tls.cipher = figures_.cipher;
  r.ticks = figures_.rounds.Get();
  r.loopBusyNs.push_back(figures_.busyNs.Get());
  r.loopCpuNs.push_back(ThreadCpuNs());
  r.wakes = figures_.wakes.Get();
  r.syscalls = figures_.syscalls.Get();
  r.stalls = figures_.stalls;
  r.steps = steps_;
  if (perClient) r.clients.reserve(clients_.size());
  for (uint32_t slot = 0; slot < clients_.size(); ++slot) {
    const bool open = life_.Open(slot);
    ClientReading c = ReadClient(*clients_[slot], open, open ? logic_[slot]->InFlight() : 0);
    r.connected += c.connected;
    r.totals.Add(c.totals);
    if (perClient) r.clients.push_back(std::move(c));
  }
  return r;
}

void IoThread::MarkFigures() {
  loop_->AssertInLoopThread();
  figuresFrom_ = StampClock();
  if (workspace_) workspace_->figuresFrom = figuresFrom_;
  figures_.stalls.longest.clear();  // the longest kept from here are the figures'
}

void IoThread::SetFaultListener(ClientFaultListener* listener) {
  listener_ = listener;
  for (uint32_t slot = 0; slot < clients_.size(); ++slot) {
    clients_[slot]->core.SetFaultListener(listener);
    if (settings_.plan != nullptr) static_cast<FlowLogic&>(*logic_[slot]).SetLog(log_, listener_);
  }
}

void IoThread::SetLogSink(LogSink* sink) {
  log_ = sink;
  for (uint32_t slot = 0; slot < clients_.size(); ++slot) {
    clients_[slot]->core.SetLogSink(sink);
    if (settings_.plan != nullptr) static_cast<FlowLogic&>(*logic_[slot]).SetLog(log_, listener_);
  }
}

void IoThread::StartConnects(uint64_t start, std::optional<double> rate) { life_.StartConnects(start, rate); }

void IoThread::StartTraffic(uint64_t start) {
  schedule_.Start(start);
  life_.StartTraffic(start);
}

// What was due by the stop still goes out, as the next passes would have
// sent it (a round cut by the pass's limit is sent whole), for at most
// kStopSendingNs; what a sender that fell further behind still owes is
// counted unsent. Every send due before the stop is then sent, blocked,
// skipped or unsent, and nothing due after it is taken. The pass this
// runs in is no stall of the generator's: its sending has ended.
void IoThread::StopTraffic(uint64_t at) {
  const uint64_t stop = std::min(at, StampClock());
  const uint64_t until = StampClock() + kStopSendingNs;
  for (uint64_t cameDue = 0; SendDue(stop, &cameDue, until, stop) && StampClock() < until;) {}
  CountRounds(stop);
  schedule_.TakeOwed(stop, [&](uint32_t slot, uint64_t n) { logic_[slot]->Unsent(n); });
  stoppedInPass_ = true;
  schedule_.Stop();
  life_.StopTraffic(StampClock());
  if (staged_ || settings_.reconnect.enabled || settings_.reconnect.churn.count() > 0) {
    connector_.ForgetAsked();  // joins and reconnects not yet begun
  }
}

void IoThread::DisconnectAll() {
  if (life_.Traffic()) StopTraffic(StampClock());
  schedule_.Stop();
  connector_.ForgetAsked();
  life_.DisconnectAll();
}

// --- the life's hands ---

void IoThread::Connect(uint32_t slot, uint64_t at) { connector_.Ask(slot, clients_[slot]->core.Number(), at); }

uint64_t IoThread::InFlight(uint32_t slot) const { return logic_[slot]->InFlight(); }

void IoThread::Reconnecting(uint32_t slot, ConnectionLife::Cause cause) {
  ClientCounters& c = clients_[slot]->counters;
  switch (cause) {
    case ConnectionLife::Cause::Closed: c.reconnectsClosed.Add(); break;
    case ConnectionLife::Cause::Reset: c.reconnectsReset.Add(); break;
    case ConnectionLife::Cause::Timeout: c.reconnectsTimeout.Add(); break;
    case ConnectionLife::Cause::Refused: c.reconnectsRefused.Add(); break;
    case ConnectionLife::Cause::Churn: c.reconnectsChurn.Add(); break;
    case ConnectionLife::Cause::Failed: c.reconnectsFailed.Add(); break;
  }
}

void IoThread::Away(uint32_t slot, uint64_t ns) { clients_[slot]->counters.awayMs.Add(ns / 1'000'000); }

// --- the connection's life ---

void IoThread::Attempting(uint32_t slot) {
  life_.Attempting(slot, StampClock());
  clients_[slot]->core.ConnectAttempted();
}

void IoThread::Connected(uint32_t slot, uint64_t shakeNs) {
  const uint64_t now = StampClock();
  const uint64_t attemptAt = life_.Of(slot).attemptAt;
  figures_.connect.Record((now - std::min(now, attemptAt)) / 1000);
  if (shakeNs > 0) {
    figures_.handshake.Record(std::max<uint64_t>(shakeNs / 1000, 1));
    if (!tls_.empty() && tls_[slot]->Resumed()) {
      figures_.resumed.Add();
    } else if (!tls_.empty() && tls_[slot]->Offered()) {
      figures_.notResumed.Add();
    }
    if (!tls_.empty() && figures_.protocol.empty()) {
      figures_.protocol = tls_[slot]->Protocol();
      figures_.cipher = tls_[slot]->Cipher();
    }
  }
  connections_[slot].Established(settings_.traffic.noDelay);
  const uint64_t connection = life_.Connected(slot, now);
  logic_[slot]->Opened(connection, StampClock());
  Rearm(slot);
  // The handshake's last read may have brought the server's first bytes
  // too: no event will say so.
  if (connections_[slot].Holding()) held_.push_back(slot);
  connectsEnded_.fetch_add(1, std::memory_order_relaxed);
  life_.Ready(slot, StampClock());
}

// A wanted client whose connect failed still owes its records: each is
// counted skipped, as for any client that is not connected.
void IoThread::ConnectFailed(uint32_t slot, const std::string& words, bool handshake) {
  const bool timedOut = words == ConnectTimedOutWords() || words == HandshakeTimedOutWords();
  if (handshake && !tls_.empty()) {
    const TlsFailure failure = timedOut ? TlsFailure::TimedOut : tls_[slot]->Failure();
    figures_.handshakeFailures[static_cast<size_t>(failure)].Add();
  }
  life_.ConnectFailed(slot, timedOut, StampClock());
  clients_[slot]->core.ConnectFailed(words);
  if (!firstFailureSet_.load(std::memory_order_relaxed)) {
    firstFailure_ = words;
    firstFailureSet_.store(true, std::memory_order_release);
  }
  connectsEnded_.fetch_add(1, std::memory_order_relaxed);
  life_.Ready(slot, StampClock());
}

// The disconnect command, as the window's client runs it: counted, the
// connection (or its connect, counted unfinished) closed,
// "TClient::Disconnect()".
void IoThread::Disconnect(uint32_t slot) {
  clients_[slot]->core.Disconnect([&] {
    if (life_.Of(slot).state == ConnectionLife::Link::State::Connecting && connector_.Drop(slot)) {
      clients_[slot]->counters.connectsUnfinished.Add();
    }
    Close(slot);
  });
}

// Closes the socket (no line).
void IoThread::Close(uint32_t slot) {
  connections_[slot].Close();
  if (life_.Closed(slot)) logic_[slot]->Closed();
}

// As the window's client after a failed send (ClientCore::SendFailure).
void IoThread::SendFailed(uint32_t slot, const std::string& words, int64_t size) {
  clients_[slot]->core.SendFailure(words, life_.Of(slot).connections, size, [&] { Disconnect(slot); });
  if (life_.Of(slot).state == ConnectionLife::Link::State::Closed) {
    life_.Lost(slot, ConnectionLife::Cause::Reset, StampClock());
  }
}

// --- receiving ---

void IoThread::OnEvent(const epoll_event& event) {
  const uint32_t slot = Connection::SlotOf(event.data.u64);
  if (slot >= connections_.size() || !connections_[slot].Owns(event.data.u64)) return;
  if (connector_.Connecting(slot)) {
    connector_.Ready(slot);
    return;
  }
  if (!life_.Open(slot)) return;
  Connection& connection = connections_[slot];
  const bool readable = event.events & (EPOLLIN | EPOLLERR | EPOLLHUP);
  const bool writable = event.events & EPOLLOUT;
  // A transport's read may wait for the socket to be writable, its write
  // for it to be readable.
  if (readable || (writable && connection.ReadWaitsForWritable())) Receive(slot);
  int error = 0;
  if (life_.Open(slot) && (writable || (readable && connection.WriteWaitsForReadable())) &&
      !connection.Flush(&error)) {
    SendFailed(slot, connection.Words(error), 0);
  }
}

// What arrived, to the client's logic. A foreign record closes the
// connection: the rest of what came is dropped with it, and the frame is
// counted once it is closed.
void IoThread::Receive(uint32_t slot) {
  ClientCore& core = clients_[slot]->core;
  ConnectionLogic& logic = *logic_[slot];
  const uint64_t connection = life_.Of(slot).connections;
  const uint64_t now = StampClock();
  auto onFrame = [&](std::span<const uint8_t> payload, int64_t arrived) {
    life_.Answered(slot);
    // The kernel's time of arrival, on the loop's clock (0: read it at the echo).
    const uint64_t at = arrived > realtimeOffset_ ? static_cast<uint64_t>(arrived - realtimeOffset_) : 0;
    // A send that failed while the frame was handled closed the connection:
    // nothing more is read from it. A scenario's hooks take time of the
    // client's own: a step sent after a frame is told the time it is.
    return logic.Received(payload, at, hooked_ ? StampClock() : now) && life_.Open(slot);
  };
  int error = 0;
  std::string words;
  ConnectionLife::Cause cause = ConnectionLife::Cause::Reset;
  // While reads gather what came over a window, a connection that awaits
  // several replies is read a frame at a time: each reply its own arrival.
  const bool precise = gathered_ > 0 && logic.PreciseReads();
  switch (connections_[slot].Receive(in_, onFrame, &error, &words, precise)) {
    case Connection::Read::More:
      if (connections_[slot].Holding()) held_.push_back(slot);
      [[fallthrough]];
    case Connection::Read::Drained:
      return Rearm(slot);
    case Connection::Read::Closed:
      core.ClosedByServer();  // an orderly close is no fault: no line
      cause = ConnectionLife::Cause::Closed;
      break;
    case Connection::Read::Failed:
      core.Failure(ReceiveFailure::Connection, connections_[slot].Words(error), connection);
      if (!tls_.empty()) {
        if (const auto failure = tls_[slot]->TakeLateFailure()) {
          figures_.handshakeFailures[static_cast<size_t>(*failure)].Add();
        }
      }
      break;
    case Connection::Read::Refused:
      core.Failure(ReceiveFailure::Connection, words, connection);
      break;
    case Connection::Read::Stopped:
      if (!life_.Open(slot)) return;  // closed already (SendFailed)
      break;
  }
  Close(slot);
  Rearm(slot);
  life_.Lost(slot, cause, now);
}

// --- sending ---

void IoThread::CountRounds(uint64_t now) {
  if (id_ != 0) return;
  for (uint64_t n = schedule_.TakeRounds(now); n > 0; --n) {
    figures_.rounds.Add();
    if (settings_.traffic.tickLines) LogTickLine(log_);
  }
}

bool IoThread::SendDue(uint64_t passBegan, uint64_t* cameDue, uint64_t until, uint64_t dueBy) {
  uint64_t now = StampClock();
  const uint64_t start = now;
  if (until == 0) until = start + stallNs_;
  CountRounds(std::min(now, dueBy));
  int sent = 0;
  while (sent < kSendsPerPass && now < until) {
    const auto send = schedule_.TakeSend(std::min(now, dueBy));
    if (!send) break;
    ++figures_.stalls.sendsDue;
    if (send->due >= stallFrom_ && send->due < stallTo_) ++figures_.stalls.delayedSends;
    if (send->due > passBegan) ++*cameDue;
    logic_[send->slot]->Due(send->due, now);
    Rearm(send->slot);
    // A Lua hook's time is the client's own: the next send is not told a
    // time from before it.
    if (++sent % 64 == 0 || hooked_) now = StampClock();
  }
  if (sent > 0) figures_.cost.Record((StampClock() - start) / 1000);
  return sent == kSendsPerPass || now >= until;
}

void IoThread::NoteStall(const Stall& stall) {
  figures_.stalls.Note(stall);
  stallFrom_ = stall.at;
  stallTo_ = stall.at + stall.ns;
}

// --- a logic's timers ---

// Runs the timers of the logic that asked for one by now.
void IoThread::Timers(uint64_t now) {
  while (!timers_.empty() && timers_.top().at <= now) {
    const Timer t = timers_.top();
    timers_.pop();
    if (armed_[t.slot] != t.at) continue;  // asked for again since
    armed_[t.slot] = UINT64_MAX;
    logic_[t.slot]->Tick(now);
    Rearm(t.slot);
    if (hooked_) now = StampClock();
  }
}

// After a logic was told something: its next timer, if it changed.
void IoThread::Rearm(uint32_t slot) {
  const uint64_t at = logic_[slot]->NextTimer();
  if (at == armed_[slot]) return;
  armed_[slot] = at;
  if (at != UINT64_MAX) timers_.push({at, slot});
}

IoThread::SlotPort::Result IoThread::SlotPort::Ready(size_t bytes) {
  int error = 0;
  switch (thread_.connections_[slot_].Ready(bytes, &error)) {
    case Connection::Write::Done:
      return Result::Sent;
    case Connection::Write::Blocked:
      return Result::Blocked;
    case Connection::Write::Failed:
      break;
  }
  thread_.SendFailed(slot_, thread_.connections_[slot_].Words(error), 0);
  return Result::Failed;
}

IoThread::SlotPort::Result IoThread::SlotPort::Send(std::span<const uint8_t> frame, int64_t record) {
  int error = 0;
  if (thread_.connections_[slot_].Send(frame, &error) != Connection::Write::Failed) return Result::Sent;
  thread_.SendFailed(slot_, thread_.connections_[slot_].Words(error), record);
  return Result::Failed;
}

void IoThread::SlotPort::Close(After after) {
  ConnectionLife& life = thread_.life_;
  if (!life.Open(slot_)) return;
  thread_.Close(slot_);
  if (after == After::Stop) return life.Stop(slot_);
  life.Lost(slot_, ConnectionLife::Cause::Failed, StampClock(), after == After::Reconnect);
}
