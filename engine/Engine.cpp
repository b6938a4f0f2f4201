#include "Engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ClientCore.h"
#include "CoarseHistogram.h"
#include "FrameReader.h"
#include "Packet.h"
#include "Stamp.h"
#include "indy/IdAddress.h"
#include "indy/IdException.h"
#include "winapi/WinApi.h"

namespace {

constexpr uint64_t kWakeEvent = UINT64_MAX;
constexpr uint64_t kTimerEvent = UINT64_MAX - 1;
constexpr size_t kReadBytes = 64 * 1024;
// Reads of one client in one turn of the loop: others get their turn.
constexpr int kReadsPerTurn = 4;
// Records sent in one turn of the loop, at most.
constexpr int kSendsPerTurn = 256;
constexpr size_t kBodyAreaSize = 60000;

// An epoll event's data: the client's place in its loop and the number of
// its socket, so that an event of a socket closed earlier in the same batch
// is never taken for its successor's.
uint64_t EventData(uint32_t place, uint32_t socket) { return uint64_t{socket} << 32 | place; }

void Check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// One client of the engine: what the readers see (counters, misroutes,
// its coarse latency, whether it is open) and what its loop alone touches.
struct Engine::Client final : EchoTimer {
  Client(uint32_t index, int32_t maxFrame, LatencyHistogram& latency, LatencyHistogram& fromDue)
      : core(index, counters, misroutes, *this), reader(maxFrame), latency_(latency), fromDue_(fromDue) {}

  void Record(uint64_t fromWrite, uint64_t fromDue) override {
    latency_.Record(fromWrite);
    fromDue_.Record(fromDue);
    coarse.Record(fromWrite);
  }

  // Read by any thread.
  ClientCounters counters;
  MisrouteLog misroutes;
  CoarseHistogram coarse;
  std::atomic<bool> open{false};
  std::atomic<uint64_t> connection{0};  // the open connection's number; 0 when closed
  ClientCore core;

  // The loop's own.
  enum class State : uint8_t { Idle, Connecting, Open, Closed } state = State::Idle;
  int fd = -1;
  uint32_t socket = 0;   // sockets opened so far (the event data's check)
  uint64_t opened = 0;   // connections opened so far: the stamps' connection number
  size_t address = 0;    // the target address being tried
  int lastError = 0;
  FrameReader reader;
  std::vector<uint8_t> queue;  // bytes the socket has not taken yet
  size_t queueSent = 0;
  bool writeArmed = false;
  std::optional<SendSchedule> schedule;
  // Under stages: when it is wanted, whether it is now, and its rounds.
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  size_t window = 0;
  bool wanted = false;
  uint32_t generation = 0;  // a send queued under an earlier one is dropped
  size_t round = 0;
  double share = 0;
  uint64_t leaveBy = 0;

 private:
  LatencyHistogram& latency_;
  LatencyHistogram& fromDue_;
};

// One I/O thread and its share of the clients.
class Engine::Loop {
 public:
  Loop(const EngineSettings& settings, const std::vector<Address>& targets, int id, int loops)
      : settings_(settings), targets_(targets), id_(id) {
    for (int k = id; k < settings.clients; k += loops) {
      clients_.push_back(std::make_unique<Client>(static_cast<uint32_t>(k), settings.traffic.maxFrame, latency,
                                                  fromDue));
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Check(epoll_ >= 0, "epoll_create1");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Check(wake_ >= 0, "eventfd");
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    Check(timer_ >= 0, "timerfd_create");
    epoll_event e{EPOLLIN, {.u64 = kWakeEvent}};
    Check(epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e) == 0, "epoll_ctl");
    e.data.u64 = kTimerEvent;
    Check(epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &e) == 0, "epoll_ctl");
    random_.seed(std::random_device{}() ^ static_cast<uint64_t>(id) << 32);
    bodyArea_.resize(std::max<size_t>(kBodyAreaSize, static_cast<size_t>(std::max(settings.traffic.maxBody, 0))));
    for (size_t i = 0; i < bodyArea_.size(); ++i) bodyArea_[i] = static_cast<uint8_t>(i);
    thread_ = std::thread([this] { Run(); });
  }

  ~Loop() {
    Post([this] { stop_ = true; });
    thread_.join();
    for (auto& c : clients_) {
      if (c->fd >= 0) close(c->fd);
    }
    close(timer_);
    close(wake_);
    close(epoll_);
  }

  // Runs `command` on the loop's thread, soon.
  void Post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    Wake();
  }

  void Wake() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Only a counter at its maximum refuses: the loop is awake anyway.
    }
  }

  // Commands (the loop's thread).
  void SetListener(ClientFaultListener* listener) {
    for (auto& c : clients_) c->core.SetFaultListener(listener);
  }
  void StartConnects(uint64_t start) {
    connectStart_ = start;
    nextConnect_ = 0;
  }
  void StartTraffic(uint64_t start) {
    sending_ = true;
    trafficStart_ = start;
    nextRound_ = start + Interval();
    sends_ = {};
    if (Staged()) {
      ticks_.emplace(settings_.profile, start);
      tickRound_ = 1;
      nextRound_ = ticks_->At(1);
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = *clients_[i];
        c.windows = settings_.profile.Windows(static_cast<int>(c.core.Index()));
        c.window = 0;
        if (!c.windows.empty()) members_.push({start + c.windows.front().first, static_cast<uint32_t>(i)});
      }
      return;
    }
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      c.schedule.emplace(settings_.pattern, start, Interval(), c.core.Index(),
                         static_cast<uint32_t>(settings_.clients));
      c.schedule->First(random_);
      sends_.push({c.schedule->Due(), static_cast<uint32_t>(i), 0});
    }
  }
  void StopTraffic() {
    sending_ = false;
    sends_ = {};
    members_ = {};
    joins_.clear();
  }
  void DisconnectAll() {
    members_ = {};
    joins_.clear();
    leaving_.clear();
    nextConnect_ = clients_.size();  // nothing more to connect
    for (auto& c : clients_) {
      c->core.Disconnecting();
      if (c->state == Client::State::Connecting) connectsInProgress_--;
      CloseSocket(*c);
      c->state = Client::State::Closed;
      c->core.Disconnected();
    }
  }

  std::atomic<bool> abandoned{false};
  std::atomic<int> connectsEnded{0};
  // This thread's figures (written here, read by any).
  LatencyHistogram latency, fromDue, lateness, cost;
  Counter ticks;
  Counter busy;  // ns the thread spent working, not waiting
  const std::vector<std::unique_ptr<Client>>& Clients() const { return clients_; }

 private:
  using Due = std::tuple<uint64_t, uint32_t, uint32_t>;  // when, which client, its generation
  using Member = std::pair<uint64_t, uint32_t>;         // when a client joins or leaves, which

  bool Staged() const { return !settings_.profile.Empty(); }

  uint64_t Interval() const { return static_cast<uint64_t>(settings_.traffic.interval.count()) * 1000; }

  void Run() {
    // Waits end when asked, not up to 50 µs later. (The loops keep the
    // ordinary priority: raised, they starve the kernel's own network work
    // on their core, and echoes wait for it: p99 several times worse at
    // 10,000 clients.)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> in(kReadBytes);
    std::array<epoll_event, 256> events;
    while (!stop_) {
      const int n = Wait(NextWake(), events.data(), static_cast<int>(events.size()));
      const uint64_t woke = StampClock();
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[static_cast<size_t>(i)].data.u64;
        if (data == kWakeEvent) {
          uint64_t count;
          if (read(wake_, &count, sizeof count) < 0) {
          }
          RunCommands();
        } else if (data == kTimerEvent) {
          uint64_t expirations;
          if (read(timer_, &expirations, sizeof expirations) < 0) {
          }
          armed_ = 0;
        } else {
          OnSocket(data, events[static_cast<size_t>(i)].events, in);
        }
      }
      if (abandoned.load(std::memory_order_relaxed)) Abandon();
      const uint64_t now = StampClock();
      ConnectDue(now);
      ExpireConnects(now);
      if (Staged()) Members(now);
      SendDue();
      busy.Add(StampClock() - woke);
    }
  }

  // Waits for events until `wakeAt` (StampClock ns; UINT64_MAX: no end).
  // epoll_pwait2 takes the wait in nanoseconds, with no timer to set and
  // read; where the kernel lacks it, the loop's timerfd does the same.
  int Wait(uint64_t wakeAt, epoll_event* events, int size) {
    const uint64_t now = wakeAt == UINT64_MAX ? 0 : StampClock();
    if (wakeAt != UINT64_MAX && wakeAt <= now) return epoll_wait(epoll_, events, size, 0);
    if (pwait2_) {
      timespec wait{};
      if (wakeAt != UINT64_MAX) {
        wait.tv_sec = static_cast<time_t>((wakeAt - now) / 1'000'000'000);
        wait.tv_nsec = static_cast<long>((wakeAt - now) % 1'000'000'000);
      }
      const int n = epoll_pwait2(epoll_, events, size, wakeAt == UINT64_MAX ? nullptr : &wait, nullptr);
      if (n >= 0 || errno != ENOSYS) return n;
      pwait2_ = false;
    }
    if (wakeAt != UINT64_MAX && wakeAt != armed_) {
      itimerspec t{};
      t.it_value.tv_sec = static_cast<time_t>(wakeAt / 1'000'000'000);
      t.it_value.tv_nsec = static_cast<long>(wakeAt % 1'000'000'000);
      timerfd_settime(timer_, TFD_TIMER_ABSTIME, &t, nullptr);
      armed_ = wakeAt;
    }
    return epoll_wait(epoll_, events, size, -1);
  }

  void RunCommands() {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
  }

  uint64_t NextWake() const {
    uint64_t at = UINT64_MAX;
    if (!sends_.empty()) at = std::min(at, std::get<0>(sends_.top()));
    if (!members_.empty()) at = std::min(at, members_.top().first);
    if (!joins_.empty() && connectsInProgress_ < kConnectsInProgress) at = 0;
    if (!leaving_.empty()) at = std::min(at, clients_[leaving_.front()]->leaveBy);  // added in deadline order
    if (sending_ && id_ == 0) at = std::min(at, nextRound_);
    if (connectStart_ != 0 && nextConnect_ < clients_.size() && connectsInProgress_ < kConnectsInProgress &&
        !abandoned.load(std::memory_order_relaxed)) {
      at = std::min(at, ConnectDueAt(nextConnect_));
    }
    if (!deadlines_.empty()) at = std::min(at, std::get<0>(deadlines_.front()));
    return at;
  }

  // --- connecting ---

  uint64_t ConnectDueAt(size_t place) const {
    if (!settings_.connectRate) return connectStart_;
    const double k = clients_[place]->core.Index();
    return connectStart_ + static_cast<uint64_t>(k * 1e9 / *settings_.connectRate);
  }

  void ConnectDue(uint64_t now) {
    if (connectStart_ == 0 || abandoned.load(std::memory_order_relaxed)) return;
    while (nextConnect_ < clients_.size() && connectsInProgress_ < kConnectsInProgress &&
           ConnectDueAt(nextConnect_) <= now) {
      Client& c = *clients_[nextConnect_];
      const auto place = static_cast<uint32_t>(nextConnect_++);
      c.core.ConnectAttempted();
      c.address = 0;
      c.lastError = 0;
      TryAddress(c, place);
    }
  }

  // Tries the client's current address and the ones after it until one
  // connects or is in progress; the last failure ends the connect.
  void TryAddress(Client& c, uint32_t place) {
    for (; c.address < targets_.size(); ++c.address) {
      const Address& target = targets_[c.address];
      const int fd = socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ConnectFailed(c, EIdSocketError(errno).Message);
        return;
      }
      c.fd = fd;
      ++c.socket;
      const auto& sources = settings_.traffic.sources;
      if (!sources.empty()) {
        c.lastError = BindSource(fd, sources[c.core.Index() % sources.size()], target);
        if (c.lastError != 0) {
          CloseSocket(c);
          continue;
        }
      }
      if (connect(fd, target.get(), target.length) == 0) {
        Opened(c, place);
        return;
      }
      if (errno == EINPROGRESS || errno == EINTR) {
        epoll_event e{EPOLLOUT, {.u64 = EventData(place, c.socket)}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        if (c.state != Client::State::Connecting) ++connectsInProgress_;
        c.state = Client::State::Connecting;
        if (settings_.traffic.connectTimeout.count() > 0) {
          deadlines_.emplace_back(StampClock() + static_cast<uint64_t>(settings_.traffic.connectTimeout.count()) * 1'000'000,
                                  place, c.socket);
        }
        return;
      }
      c.lastError = errno;
      CloseSocket(c);
    }
    ConnectFailed(c, EIdSocketError(c.lastError != 0 ? c.lastError : EADDRNOTAVAIL).Message);
  }

  void ConnectFailed(Client& c, const std::string& message) {
    if (c.state == Client::State::Connecting) --connectsInProgress_;
    CloseSocket(c);
    c.state = Client::State::Closed;
    c.core.ConnectFailed(message);
    connectsEnded.fetch_add(1, std::memory_order_relaxed);
  }

  void Opened(Client& c, uint32_t place) {
    if (c.state == Client::State::Connecting) --connectsInProgress_;
    epoll_event e{EPOLLIN, {.u64 = EventData(place, c.socket)}};
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e) != 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &e);
    c.state = Client::State::Open;
    c.writeArmed = false;
    c.reader.Reset();
    c.connection.store(++c.opened, std::memory_order_relaxed);
    c.open.store(true, std::memory_order_release);
    connectsEnded.fetch_add(1, std::memory_order_relaxed);
    if (Staged() && sending_ && c.wanted) Schedule(c, place, StampClock());
  }

  // --- stages ---

  // Clients join and leave as their windows say; joins connect (within
  // the connects a thread keeps in progress); leavers disconnect once their
  // echoes are in or their time is up.
  void Members(uint64_t now) {
    while (!members_.empty() && members_.top().first <= now) {
      const uint32_t place = members_.top().second;
      members_.pop();
      Client& c = *clients_[place];
      if (!c.wanted) {
        c.wanted = true;
        const uint64_t leave = c.windows[c.window].second;
        if (leave != UINT64_MAX) members_.push({trafficStart_ + leave, place});
        if (c.state == Client::State::Open) {
          Schedule(c, place, now);  // it had not left yet
        } else if (c.state != Client::State::Connecting) {
          joins_.push_back(place);
        }
        continue;
      }
      c.wanted = false;
      ++c.generation;
      if (++c.window < c.windows.size()) members_.push({trafficStart_ + c.windows[c.window].first, place});
      if (c.state == Client::State::Open) {
        c.leaveBy = now + kLeaveDrainNs;
        leaving_.push_back(place);
      } else if (c.state == Client::State::Connecting) {
        Leave(c);
      }
    }
    while (!joins_.empty() && connectsInProgress_ < kConnectsInProgress) {
      const uint32_t place = joins_.front();
      joins_.pop_front();
      Client& c = *clients_[place];
      if (!c.wanted || c.state == Client::State::Open || c.state == Client::State::Connecting) continue;
      c.core.ConnectAttempted();
      c.address = 0;
      c.lastError = 0;
      TryAddress(c, place);
    }
    std::erase_if(leaving_, [&](uint32_t place) {
      Client& c = *clients_[place];
      if (c.wanted || c.state != Client::State::Open) return true;
      if (c.core.InFlight(c.opened) > 0 && now < c.leaveBy) return false;
      Leave(c);
      return true;
    });
  }

  void Leave(Client& c) {
    c.core.Disconnecting();
    if (c.state == Client::State::Connecting) --connectsInProgress_;
    CloseSocket(c);
    c.state = Client::State::Closed;
    c.core.Disconnected();
  }

  // The client's next send after `now`, on the rounds (tick, spread) or a
  // random gap at the interval of the moment (poisson).
  void Schedule(Client& c, uint32_t place, uint64_t now) {
    ++c.generation;
    uint64_t due;
    if (settings_.pattern == Pattern::Poisson) {
      due = now + PoissonGap(random_, settings_.profile.Interval(now - trafficStart_));
    } else {
      c.share = settings_.pattern == Pattern::Spread ? SpreadShare(c.core.Index()) : 0;
      c.round = ticks_->FirstAfter(now, c.share);
      due = ticks_->Send(c.round, c.share);
    }
    sends_.push({due, place, c.generation});
  }

  uint64_t NextDue(Client& c, uint64_t due) {
    if (!Staged()) {
      c.schedule->Advance(random_);
      return c.schedule->Due();
    }
    if (settings_.pattern == Pattern::Poisson) {
      return due + PoissonGap(random_, settings_.profile.Interval(due - trafficStart_));
    }
    return ticks_->Send(++c.round, c.share);
  }

  void ExpireConnects(uint64_t now) {
    while (!deadlines_.empty() && std::get<0>(deadlines_.front()) <= now) {
      const auto [at, place, socket] = deadlines_.front();
      deadlines_.pop_front();
      Client& c = *clients_[place];
      if (c.state != Client::State::Connecting || c.socket != socket) continue;
      CloseSocket(c);
      c.lastError = ETIMEDOUT;
      if (++c.address < targets_.size()) {
        TryAddress(c, place);
      } else {
        ConnectFailed(c, EIdConnectTimeout().Message);
      }
    }
  }

  void Abandon() {
    if (abandonDone_) return;
    abandonDone_ = true;
    nextConnect_ = clients_.size();
    deadlines_.clear();
    for (auto& c : clients_) {
      if (c->state == Client::State::Connecting) ConnectFailed(*c, EIdConnectAbandoned().Message);
    }
  }

  // --- sockets ---

  void CloseSocket(Client& c) {
    if (c.fd >= 0) {
      close(c.fd);  // also leaves the epoll set
      c.fd = -1;
    }
    c.open.store(false, std::memory_order_release);
    c.connection.store(0, std::memory_order_relaxed);
    if (c.state == Client::State::Open) c.state = Client::State::Closed;
    std::vector<uint8_t>().swap(c.queue);
    c.queueSent = 0;
    c.reader.Reset();
  }

  void OnSocket(uint64_t data, uint32_t events, std::vector<uint8_t>& in) {
    const auto place = static_cast<uint32_t>(data & 0xffffffff);
    if (place >= clients_.size()) return;
    Client& c = *clients_[place];
    if (c.socket != static_cast<uint32_t>(data >> 32) || c.fd < 0) return;
    if (c.state == Client::State::Connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) {
        Opened(c, place);
        return;
      }
      c.lastError = error;
      CloseSocket(c);
      --connectsInProgress_;
      c.state = Client::State::Idle;
      ++c.address;
      TryAddress(c, place);
      return;
    }
    if (c.state != Client::State::Open) return;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(c, in);
    if (c.state == Client::State::Open && (events & EPOLLOUT)) Flush(c, place);
  }

  void Receive(Client& c, std::vector<uint8_t>& in) {
    const uint64_t connection = c.opened;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      const ssize_t got = recv(c.fd, in.data(), in.size(), 0);
      if (got == 0) {
        c.core.ClosedByServer();  // an orderly close is no fault: no line
        CloseSocket(c);
        return;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.core.Failure(ReceiveFailure::Connection, EIdSocketError(errno).Message, connection);
        CloseSocket(c);
        return;
      }
      // A foreign record closes the connection: the rest of what came is
      // dropped with it, and the frame is counted once it is closed.
      bool closed = false;
      const auto failure =
          c.reader.Feed(std::span<const uint8_t>(in.data(), static_cast<size_t>(got)), [&](std::span<const uint8_t> p) {
            closed = c.core.Frame(connection, p, bodyArea_);
            if (!closed) c.core.FrameDone();
            return !closed;
          });
      if (closed) {
        CloseSocket(c);
        c.core.FrameDone();
        return;
      }
      if (failure) {
        c.core.Failure(ReceiveFailure::Connection, *failure, connection);
        CloseSocket(c);
        return;
      }
      if (static_cast<size_t>(got) < in.size()) return;  // drained
    }
  }

  // Sends what waits in the client's queue as far as the socket takes it.
  // False when the send failed (the client is then disconnected).
  bool Flush(Client& c, uint32_t place) {
    while (c.queueSent < c.queue.size()) {
      const ssize_t n = send(c.fd, c.queue.data() + c.queueSent, c.queue.size() - c.queueSent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        SendFailed(c, EIdSocketError(errno).Message, 0);
        return false;
      }
      c.queueSent += static_cast<size_t>(n);
    }
    if (c.queueSent == c.queue.size()) {
      c.queue.clear();
      c.queueSent = 0;
      if (c.queue.capacity() > kQueueBytes) std::vector<uint8_t>().swap(c.queue);
    }
    ArmWrite(c, place, c.queueSent < c.queue.size());
    return true;
  }

  void ArmWrite(Client& c, uint32_t place, bool on) {
    if (c.writeArmed == on) return;
    epoll_event e{EPOLLIN | (on ? EPOLLOUT : 0u), {.u64 = EventData(place, c.socket)}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
    c.writeArmed = on;
  }

  // As the window's client after a failed send: the failure counted and
  // told, the client disconnected (its line), then the send's own line.
  void SendFailed(Client& c, const std::string& message, int64_t size) {
    c.core.SendFailed(message, c.opened);
    c.core.Disconnecting();
    CloseSocket(c);
    c.core.Disconnected();
    c.core.SendFailureLine(message, size);
  }

  // --- sending ---

  void SendDue() {
    if (!sending_) return;
    uint64_t now = StampClock();
    const uint64_t start = now;
    if (id_ == 0) {
      while (nextRound_ <= now) {
        ticks.Add();
        if (settings_.traffic.tickLines) std::printf("%d\n", static_cast<int>(timeGetTime()));
        nextRound_ = Staged() ? ticks_->At(++tickRound_) : nextRound_ + Interval();
      }
    }
    // At most kSendsPerTurn records a turn: a loop that has fallen behind
    // goes back to its sockets and commands between batches instead of
    // sending until it has caught up (which, overloaded, it never does).
    int sent = 0;
    while (!sends_.empty() && std::get<0>(sends_.top()) <= now && sent < kSendsPerTurn) {
      const auto [due, place, generation] = sends_.top();
      sends_.pop();
      Client& c = *clients_[place];
      if (Staged() && (generation != c.generation || !c.wanted)) continue;  // it left, or was scheduled again
      Send(c, place, due, now);
      sends_.push({NextDue(c, due), place, generation});
      if (++sent % 64 == 0) now = StampClock();
    }
    if (sent > 0) cost.Record((StampClock() - start) / 1000);
  }

  void Send(Client& c, uint32_t place, uint64_t due, uint64_t now) {
    if (c.state != Client::State::Open) {
      c.core.Skipped();
      return;
    }
    if (c.queueSent < c.queue.size() && !Flush(c, place)) return;
    const int32_t span = settings_.traffic.maxBody - settings_.traffic.minBody + 1;
    const int32_t length =
        settings_.traffic.minBody + (span > 1 ? static_cast<int32_t>(random_() % static_cast<uint64_t>(span)) : 0);
    const size_t record = RecordHeaderSize + static_cast<size_t>(length);
    const size_t frame = FrameCountSize + record;
    const size_t waiting = c.queue.size() - c.queueSent;
    if (waiting > 0 && waiting + frame > kQueueBytes) {
      c.core.Blocked();
      return;
    }
    if (frame_.size() < frame) frame_.resize(frame);
    const auto count = EncodeFrameCount(static_cast<int32_t>(record));
    const auto header = EncodeRecordHeader(TestPacketType, length);
    std::copy(count.begin(), count.end(), frame_.begin());
    std::copy(header.begin(), header.end(), frame_.begin() + FrameCountSize);
    std::copy_n(bodyArea_.begin(), length, frame_.begin() + FrameCountSize + RecordHeaderSize);
    const bool stamped = length >= StampSize;
    uint64_t sequence = 0;
    if (stamped) {
      sequence = c.core.Stamp(std::span<uint8_t>(frame_.data() + FrameCountSize + RecordHeaderSize, StampSize),
                              c.opened, due);
    }
    size_t took = 0;
    if (waiting == 0) {
      const ssize_t n = send(c.fd, frame_.data(), frame, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        if (stamped) c.core.Unstamp(sequence);
        SendFailed(c, EIdSocketError(errno).Message, static_cast<int64_t>(record));
        return;
      }
      took = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (took < frame) {
      c.queue.insert(c.queue.end(), frame_.begin() + static_cast<std::ptrdiff_t>(took),
                     frame_.begin() + static_cast<std::ptrdiff_t>(frame));
      ArmWrite(c, place, true);
    }
    c.core.Sent(frame, stamped);
    const uint64_t late = now > due ? now - due : 0;
    lateness.Record(late / 1000);
    if (late > kLateNs) c.core.Late();
  }

  const EngineSettings& settings_;
  const std::vector<Address>& targets_;
  const int id_;
  std::vector<std::unique_ptr<Client>> clients_;
  int epoll_ = -1, wake_ = -1, timer_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;  // guarded by mutex_
  bool stop_ = false;

  // The loop's own.
  std::mt19937_64 random_;
  std::vector<uint8_t> bodyArea_;  // what bodies are copied from, and walks copy to
  std::vector<uint8_t> frame_;     // the frame being sent
  bool pwait2_ = true;             // epoll_pwait2 is there
  uint64_t armed_ = 0;             // what the timer is set to (without it)
  uint64_t connectStart_ = 0;
  size_t nextConnect_ = 0;
  int connectsInProgress_ = 0;
  std::deque<std::tuple<uint64_t, uint32_t, uint32_t>> deadlines_;  // connect time-outs: when, place, socket
  bool abandonDone_ = false;
  bool sending_ = false;
  uint64_t trafficStart_ = 0;
  uint64_t nextRound_ = 0;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> sends_;
  // Under stages.
  std::optional<TickTimes> ticks_;
  size_t tickRound_ = 1;
  std::priority_queue<Member, std::vector<Member>, std::greater<>> members_;
  std::deque<uint32_t> joins_;    // wanted, waiting for a connect slot
  std::vector<uint32_t> leaving_;  // no longer wanted, awaiting their echoes
};

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)) {
  const int threads = ThreadsFor(settings_);
  try {
    targets_ = Resolve(settings_.traffic.host, settings_.traffic.port);
  } catch (const Exception& e) {
    throw std::runtime_error(e.Message);
  }
  for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>(settings_, targets_, i, threads));
}

Engine::~Engine() { loops_.clear(); }

int Engine::ThreadsFor(const EngineSettings& settings) {
  const int asked =
      settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(asked, 1, std::max(1, settings.clients));
}

int Engine::Threads() const { return static_cast<int>(loops_.size()); }

template <class Command>
void Engine::OnEveryLoop(Command command) {
  std::mutex mutex;
  std::condition_variable done;
  size_t left = loops_.size();
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->Post([&, l] {
      command(*l);
      std::lock_guard lock(mutex);
      if (--left == 0) done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return left == 0; });
}

void Engine::SetFaultListener(ClientFaultListener* listener) {
  OnEveryLoop([listener](Loop& l) { l.SetListener(listener); });
}

void Engine::Connect() {
  const uint64_t start = StampClock();
  OnEveryLoop([start](Loop& l) { l.StartConnects(start); });
}

int Engine::ConnectsEnded() const {
  int n = 0;
  for (const auto& l : loops_) n += l->connectsEnded.load(std::memory_order_relaxed);
  return n;
}

void Engine::AbandonConnects() {
  for (auto& l : loops_) {
    l->abandoned.store(true, std::memory_order_relaxed);
    l->Wake();
  }
}

void Engine::StartTraffic() {
  const uint64_t start = StampClock();
  OnEveryLoop([start](Loop& l) { l.StartTraffic(start); });
}

void Engine::StopTraffic() {
  OnEveryLoop([](Loop& l) { l.StopTraffic(); });
}

void Engine::Disconnect() {
  OnEveryLoop([](Loop& l) { l.DisconnectAll(); });
}

TrafficReading Engine::Read(bool perClient) const {
  TrafficReading r;
  r.at = StampClock();
  for (const auto& l : loops_) {
    l->latency.AddTo(r.latency);
    l->fromDue.AddTo(r.latencyFromDue);
    l->lateness.AddTo(r.tickLateness);
    l->cost.AddTo(r.tickCost);
    r.ticks += l->ticks.Get();
    r.loopBusyNs.push_back(l->busy.Get());
  }
  if (perClient) r.clients.reserve(static_cast<size_t>(settings_.clients));
  for (int k = 0; k < settings_.clients; ++k) {
    const Client& c = *loops_[static_cast<size_t>(k) % loops_.size()]->Clients()[static_cast<size_t>(k) / loops_.size()];
    const bool connected = c.open.load(std::memory_order_acquire);
    const ClientTotals totals = c.counters.Read(c.core.InFlight(c.connection.load(std::memory_order_relaxed)));
    r.connected += connected;
    r.totals.Add(totals);
    if (!perClient) continue;
    // The client's coarse latency as it is: no full histogram built.
    SparseHistogram latency;
    c.coarse.ForEach([&](size_t bucket, uint64_t n) { latency.buckets.emplace_back(static_cast<uint16_t>(bucket), n); });
    if (!latency.buckets.empty()) {
      const size_t lo = latency.buckets.front().first, hi = latency.buckets.back().first;
      latency.min = std::clamp(c.coarse.Min(), hdr::LowestEquivalent(lo), hdr::HighestEquivalent(lo));
      latency.max = std::clamp(c.coarse.Max(), hdr::LowestEquivalent(hi), hdr::HighestEquivalent(hi));
    }
    std::array<uint32_t, MisrouteLog::kKept> senders{};
    const int misroutes = c.misroutes.Read(&senders);
    r.clients.push_back({c.core.Index(), connected, totals, latency.Count(), latency.Percentile(50),
                         latency.Percentile(99), latency.max, std::move(latency),
                         std::vector<uint32_t>(senders.begin(), senders.begin() + misroutes)});
  }
  return r;
}
