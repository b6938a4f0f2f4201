// One I/O thread's event loop: the kernel interface it waits on (epoll, or
// an io_uring ring: IoKind), the loop's clock (StampClock), and the
// commands other threads post to it. It knows nothing of clients: its
// owner registers descriptors with a 64-bit word of its own, waits, and is
// handed the events that came, as epoll_event values on either kind.
//
//   other threads --Post(command)--> [ queue | eventfd ] --> RunPosted()
//   sockets ------------------------> [ epoll | ring ] ----> Wait() -> events
//
// A wait ends at a time to the nanosecond (no timer slack), or when an
// event comes, but never sooner than a gathering window after the last
// wake: what comes within the window (sends falling due, echoes arriving)
// is taken in one wake and one pass instead of one each. A send then
// leaves up to the window after its due time (counted from due, as any
// lateness is); an echo's arrival is the kernel's time of the last bytes a
// read took, so the window adds nothing to its latency, unless two frames
// of one connection came within one window (the first is then timed at the
// second's arrival). A loop that gathers only the times it waits for
// (events false) wakes for an event at once: its reads take each reply as
// it comes.
//
// Events are level-triggered on both kinds: a descriptor still ready after
// its event was handled is reported again at the next wait.
//
// Threads: Post and Wake from any thread; everything else on the loop's
// own thread, the one that called BindToThisThread (asserted in debug and
// sanitizer builds, as muduo asserts "in loop thread"). Ownership: owns its
// descriptors (closed when it goes, also when its constructor fails half
// way); the descriptors registered with it belong to their owners, who
// Remove each before closing it.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "UniqueFd.h"

// What a loop waits on: epoll (readiness; each send and read a system call
// of its own), or an io_uring ring (sends and reads submitted and completed
// in batches, one system call a wake).
enum class IoKind : uint8_t { Epoll, Uring };
const char* IoName(IoKind kind);
std::optional<IoKind> IoByName(std::string_view name);
// Whether this kernel offers what the ring loop needs (a ring that defers
// its work to the waits, rings of provided buffers, multishot receives);
// when not, `*why` says what it refused. Asked of the kernel once.
bool UringAvailable(std::string* why = nullptr);
// The ring where the kernel offers it, epoll otherwise.
IoKind DefaultIo();

class EventLoop {
 public:
  // Words an owner may give its descriptors: anything below kOwnWords.
  static constexpr uint64_t kOwnWords = UINT64_MAX - 1;
  // Events one wait takes at most: more wait for the next.
  static constexpr size_t kMostEvents = 256;

  // A loop of `kind`. Throws std::system_error when the system refuses it.
  static std::unique_ptr<EventLoop> Make(IoKind kind);
  virtual ~EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  IoKind Kind() const { return kind_; }

  // --- any thread ---
  // Runs `command` on the loop's thread, at its next RunPosted.
  void Post(std::function<void()> command);
  // Ends a wait in progress (or the next one) at once.
  void Wake();

  // --- the loop's thread ---
  // The calling thread becomes the loop's, its waits ending when asked
  // (a timer slack of 1 ns instead of 50 us).
  void BindToThisThread();
  void AssertInLoopThread() const;
  // Watches `fd` for `events`, reported with `word` (< kOwnWords).
  virtual void Add(int fd, uint32_t events, uint64_t word) = 0;
  virtual void Modify(int fd, uint32_t events, uint64_t word) = 0;
  // `fd` is about to be closed: nothing of it is reported any more.
  virtual void Remove(int fd) = 0;
  // The gathering window (ns; 0: every event wakes the loop at once).
  // With `events` false only the times it waits for are gathered: an event
  // (a reply arriving) still wakes it at once.
  void SetGathering(uint64_t window, bool events = true) {
    gathering_ = window;
    gatherEvents_ = events;
  }
  // Waits until an event comes or `until` (StampClock ns; UINT64_MAX: no
  // end; at or before now: does not wait), not before the gathering window
  // after the last wake has passed. Returns the owner's events.
  virtual std::span<const epoll_event> Wait(uint64_t until) = 0;
  // When the last wait was to end at the latest (UINT64_MAX: no end): a
  // wake much later than that was a pause of the thread.
  uint64_t LastWaitEnd() const { return waitEnd_; }
  // The last Wait took as many events as one may (its own wake and timer
  // among them): more may be ready.
  bool Filled() const { return filled_; }
  // Wakes so far: each Wait that returned.
  uint64_t Wakes() const { return wakes_; }
  // System calls made so far by the loop and by those that count theirs
  // here (CountSyscall): what a wake, a send, a read costs the kernel.
  uint64_t Syscalls() const { return syscalls_; }
  void CountSyscall(uint64_t n = 1) { syscalls_ += n; }
  // Runs the commands posted so far.
  void RunPosted();

 protected:
  // Throws std::system_error when the system refuses the wake's eventfd.
  explicit EventLoop(IoKind kind);
  // The loop's thread is bound (BindToThisThread).
  virtual void Bound() {}
  // A wait asked to end at `until`, under the gathering window: when it
  // ends at the latest (`until`), and until when no event may end it
  // (`hold`, 0: any may).
  struct Window {
    uint64_t until, hold;
  };
  Window Gathered(uint64_t until) const;
  // A wait returned: its time and count.
  void Woke();

  UniqueFd wake_;  // eventfd: Wake's
  uint64_t gathering_ = 0;
  bool gatherEvents_ = true;
  uint64_t waitEnd_ = UINT64_MAX;
  bool filled_ = false;
  uint64_t lastWake_ = 0;
  uint64_t wakes_ = 0;
  uint64_t syscalls_ = 0;
  std::vector<epoll_event> mine_;  // the owner's events of the last wait

 private:
  const IoKind kind_;
  std::thread::id owner_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  std::vector<std::function<void()>> running_;
};

// The time `ns` as a timespec.
struct timespec TimespecOf(uint64_t ns);
