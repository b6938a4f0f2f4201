// The event loop on an io_uring ring (liburing), where sends and reads are
// submitted and completed in batches: one system call a wake.
//
// - Readiness (a connect's end, TLS): a one-shot poll for each descriptor,
//   armed again after each event, so that an event is level-triggered as
//   on epoll.
// - A connection that gives its bytes to the ring (RingTransport, through
//   Attach) reads with one multishot recvmsg into buffers the loop
//   provides (a ring of kBuffers buffers of kBufferBytes): each buffer
//   comes with the kernel's time of its bytes (SO_TIMESTAMPNS), held
//   until the connection takes it (Take). It writes with a send the ring
//   makes from the loop's copy of the bytes (Give), one in flight per
//   connection: while one is, the connection queues what follows, and is
//   told (EPOLLOUT) when the send is done. What it writes before the send
//   is submitted (several frames due in one pass, up to kMostJoined
//   bytes) joins that send; what it writes after waits in a second copy
//   (up to kMostNext bytes) sent when the first is done, as a socket's
//   buffer would take them.
// - What a pass prepared is submitted by the next wait, in the same
//   io_uring_enter that waits; a gathering window is slept in one more.
//   The kernel does the ring's work only within those waits
//   (IORING_SETUP_DEFER_TASKRUN): a window's receives are taken together,
//   their times the kernel's all the same.
// - The times it waits for end the wait itself (its timeout), the wake of
//   other threads is a poll of the loop's eventfd.
//
// Threads: as EventLoop's; the ring belongs to the loop's thread from
// BindToThisThread on (IORING_SETUP_SINGLE_ISSUER). Ownership: owns the
// ring, its buffers and the copies of bytes being sent; the copies of a
// descriptor removed stay until the kernel gives them back, and the ring
// goes before its memory does.
#pragma once

#include <liburing.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventLoop.h"
#include "Transport.h"

class UringLoop final : public EventLoop {
 public:
  static constexpr unsigned kBuffers = 1024;
  static constexpr unsigned kBufferBytes = 2048;
  // CQEs one wait takes at most: more wait for the next.
  static constexpr unsigned kMostCompletions = 4096;
  // What a send not yet submitted takes at most: a pass's sends
  // (IoThread::kSendsPerPass) of 2 KB frames; and what waits behind a send
  // in flight.
  static constexpr size_t kMostJoined = 512 * 1024;
  static constexpr size_t kMostNext = 8 * 1024;

  // What this kernel refused of what the loop needs (empty: nothing).
  static std::string Refused();

  // Throws std::system_error when the kernel refuses the ring.
  UringLoop();
  ~UringLoop() override;

  void Add(int fd, uint32_t events, uint64_t word) override;
  void Modify(int fd, uint32_t events, uint64_t word) override;
  void Remove(int fd) override;
  std::span<const epoll_event> Wait(uint64_t until) override;

  // --- a connection's bytes through the ring (RingTransport) ---
  // `fd` (watched with Add) reads and writes through the ring from now on,
  // its reads timed by the kernel.
  void Attach(int fd);
  // What arrived on `fd`, as a read would give it: as much as fits,
  // `*arrived` the kernel's time of its last bytes (ns of CLOCK_REALTIME).
  Transport::Io Take(int fd, std::span<uint8_t> into, int64_t* arrived);
  // Sends a copy of `bytes` on `fd`: all taken, or none while a send is in
  // flight (EAGAIN), or the error a send of it met.
  Transport::Io Give(int fd, std::span<const uint8_t> bytes);
  // Bytes (or an end) arrived on `fd` that no Take has given yet.
  bool Holding(int fd) const;

 private:
  enum Op : uint64_t { kPoll = 1, kRecv = 2, kSend = 3 };
  struct Chunk {
    uint16_t buffer;
    uint32_t at, size;  // the bytes not yet taken, within the buffer
    int64_t arrived;
  };
  struct Copy {  // bytes being sent
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0, size = 0, done = 0;
  };
  struct Watch {
    bool used = false;  // added, not yet removed
    bool ring = false;  // attached
    bool queued = false;  // in rearm_
    uint64_t word = 0;
    uint32_t events = 0;
    uint64_t poll = 0, recv = 0, send = 0;  // the tickets in flight (0: none)
    bool eof = false;
    int error = 0, sendError = 0;
    std::vector<Chunk> inbox;
    size_t head = 0;  // of inbox, the first not yet taken
    Copy sending;
    Copy next;  // sent once `sending` is done
    io_uring_sqe* unsubmitted = nullptr;  // the send's, until a submit takes it: more bytes join it
    uint64_t emitted = 0;  // the wait whose events hold this one's
    size_t index = 0;      // where in them
  };

  void Bound() override;
  io_uring_sqe* Sqe();
  uint64_t Ticket(Op op, int fd);
  Watch* Find(int fd);
  void Queue(int fd);
  void Prepare();
  void ArmPoll(int fd, Watch& w);
  void ArmReceive(int fd, Watch& w);
  void SendRest(int fd, Watch& w);
  void Join(Copy& c, std::span<const uint8_t> bytes);
  void Enter(unsigned completions, uint64_t until);
  // A submit took every SQE prepared: no send can take more bytes.
  void Submitted();
  void Harvest();
  void Complete(const io_uring_cqe& cqe);
  void Received(Watch& w, unsigned buffer, int bytes);
  void Emit(Watch& w, uint32_t events);
  void Recycle(unsigned buffer);
  Copy TakeCopy(size_t room);
  void Next(int fd, Watch& w);
  void ReturnCopy(Copy copy);

  io_uring ring_{};
  io_uring_buf_ring* buffers_ = nullptr;  // mmapped: the kernel's view of the buffers
  uint8_t* pool_ = nullptr;              // mmapped: kBuffers * kBufferBytes
  msghdr shape_{};                        // what each buffer holds besides the bytes
  std::vector<Watch> watches_;           // by descriptor
  std::vector<int> rearm_;               // descriptors whose operations are armed at the next wait
  std::vector<int> writable_;            // attached ones waiting to hear they can send
  std::vector<int> unsubmitted_;         // attached ones whose send a submit has not taken yet
  std::vector<int> starved_;             // attached ones whose receive ran out of buffers
  bool recycled_ = false;                // a buffer came back since the last wait
  std::unordered_map<uint64_t, Copy> orphans_;  // sends of removed descriptors, by ticket
  std::vector<Copy> spare_;              // copies of kBufferBytes kept for the next sends
  std::vector<Copy> spareLarge_;         // and larger ones
  uint64_t serial_ = 0;
  uint64_t stamp_ = 0;  // counts the waits: Watch::emitted
  bool wakeArmed_ = false;
};
