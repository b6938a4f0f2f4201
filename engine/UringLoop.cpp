#include "UringLoop.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Stamp.h"

namespace {

constexpr uint64_t kIgnore = 0;             // a CQE nothing waits for (a cancel's own)
constexpr uint64_t kWakeData = UINT64_MAX;  // the eventfd's poll
constexpr unsigned kSubmissions = 2048;
constexpr unsigned kCompletions = 16384;
constexpr size_t kCopyBytes = UringLoop::kBufferBytes;  // a kept copy's size
constexpr size_t kSpareCopies = 1024;
constexpr size_t kSpareLarge = 8;  // of more than kCopyBytes, up to kMostJoined each

void* Map(size_t bytes) {
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

std::string Said(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::string UringLoop::Refused() {
  io_uring ring;
  io_uring_params p{};
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (const int r = io_uring_queue_init_params(8, &ring, &p); r < 0) return Said("io_uring_setup", -r);
  std::string why;
  if (!(p.features & IORING_FEAT_EXT_ARG) || !(p.features & IORING_FEAT_NODROP)) why = "no waits with a timeout";
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
    for (int op : {IORING_OP_RECVMSG, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE, IORING_OP_ASYNC_CANCEL}) {
      if (!io_uring_opcode_supported(probe, op)) why = "an operation it lacks (" + std::to_string(op) + ")";
    }
    io_uring_free_probe(probe);
  } else {
    why = "no probe of its operations";
  }
  void* m = Map(4096);
  if (why.empty() && m != nullptr) {
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(m);
    reg.ring_entries = 1;
    if (const int r = io_uring_register_buf_ring(&ring, &reg, 0); r != 0) why = Said("a ring of provided buffers", -r);
  }
  io_uring_queue_exit(&ring);
  if (m != nullptr) munmap(m, 4096);
  return why;
}

UringLoop::UringLoop() : EventLoop(IoKind::Uring) {
  io_uring_params p{};
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE;
  p.cq_entries = kCompletions;
  if (const int r = io_uring_queue_init_params(kSubmissions, &ring_, &p); r < 0) {
    throw std::system_error(-r, std::generic_category(), "io_uring_setup");
  }
  auto fail = [this](int error, const char* what) {
    io_uring_queue_exit(&ring_);
    if (buffers_ != nullptr) munmap(buffers_, kBuffers * sizeof(io_uring_buf));
    if (pool_ != nullptr) munmap(pool_, size_t{kBuffers} * kBufferBytes);
    throw std::system_error(error, std::generic_category(), what);
  };
  buffers_ = static_cast<io_uring_buf_ring*>(Map(kBuffers * sizeof(io_uring_buf)));
  pool_ = static_cast<uint8_t*>(Map(size_t{kBuffers} * kBufferBytes));
  if (buffers_ == nullptr || pool_ == nullptr) fail(ENOMEM, "mmap");
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uintptr_t>(buffers_);
  reg.ring_entries = kBuffers;
  reg.bgid = 0;
  if (const int r = io_uring_register_buf_ring(&ring_, &reg, 0); r != 0) fail(-r, "io_uring_register_buf_ring");
  io_uring_buf_ring_init(buffers_);
  for (unsigned b = 0; b < kBuffers; ++b) {
    io_uring_buf_ring_add(buffers_, pool_ + size_t{b} * kBufferBytes, kBufferBytes, static_cast<uint16_t>(b),
                          io_uring_buf_ring_mask(kBuffers), static_cast<int>(b));
  }
  io_uring_buf_ring_advance(buffers_, kBuffers);
  // Each buffer holds the kernel's header, then its time, then the bytes.
  shape_.msg_controllen = CMSG_SPACE(sizeof(timespec));
}

// The ring goes first: the kernel cancels what is in flight, and only then
// does the memory it wrote into and sent from.
UringLoop::~UringLoop() {
  io_uring_queue_exit(&ring_);
  munmap(buffers_, kBuffers * sizeof(io_uring_buf));
  munmap(pool_, size_t{kBuffers} * kBufferBytes);
}

void UringLoop::Bound() {
  // The ring was made disabled, to be the thread's that enables it.
  if (const int r = io_uring_register(ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0); r != 0) {
    std::fprintf(stderr, "frameload: io_uring_enable_rings: %s\n", std::strerror(-r));
    std::abort();
  }
}

io_uring_sqe* UringLoop::Sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {  // the queue is full: what it holds goes now
    io_uring_submit(&ring_);
    Submitted();
    ++syscalls_;
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;  // never null: the submit emptied the queue
}

uint64_t UringLoop::Ticket(Op op, int fd) {
  return (++serial_ & ((uint64_t{1} << 30) - 1)) << 34 | uint64_t{op} << 32 | static_cast<uint32_t>(fd);
}

UringLoop::Watch* UringLoop::Find(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < watches_.size() ? &watches_[static_cast<size_t>(fd)] : nullptr;
}

void UringLoop::Queue(int fd) {
  Watch& w = watches_[static_cast<size_t>(fd)];
  if (w.queued) return;
  w.queued = true;
  rearm_.push_back(fd);
}

// --- watching ---

void UringLoop::Add(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 1);
  if (watches_[static_cast<size_t>(fd)].used) Remove(fd);  // closed without a word: its operations go now
  Watch& w = watches_[static_cast<size_t>(fd)];
  w.used = true;
  w.word = word;
  w.events = events;
  Queue(fd);
}

void UringLoop::Modify(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  Watch* w = Find(fd);
  if (w == nullptr || !w->used) return;
  w->word = word;
  if (w->ring) {  // reads go on anyway; a wish to write is answered when no send is in flight
    w->events = events;
    if ((events & EPOLLOUT) && w->send == 0) writable_.push_back(fd);
    return;
  }
  if (w->events == events) return;
  w->events = events;
  if (w->poll != 0) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_poll_remove(sqe, w->poll);
    io_uring_sqe_set_data64(sqe, kIgnore);
    w->poll = 0;
  }
  Queue(fd);
}

void UringLoop::Remove(int fd) {
  AssertInLoopThread();
  Watch* w = Find(fd);
  if (w == nullptr || !w->used) return;
  const bool live = w->poll != 0 || w->recv != 0 || w->send != 0;
  if (w->send != 0) orphans_.emplace(w->send, std::move(w->sending));
  for (size_t i = w->head; i < w->inbox.size(); ++i) Recycle(w->inbox[i].buffer);
  if (live) {
    // Submitted at once, while `fd` is still this socket, and the kernel's
    // deferred work run with it: a file the ring holds is not closed until
    // its operations have ended.
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, kIgnore);
    io_uring_submit_and_get_events(&ring_);
    Submitted();
    ++syscalls_;
  }
  w->unsubmitted = nullptr;
  w->used = w->ring = w->eof = false;
  w->poll = w->recv = w->send = 0;
  w->events = 0;
  w->error = w->sendError = 0;
  w->inbox.clear();
  w->head = 0;
  w->sending = {};
  ReturnCopy(std::move(w->next));
  w->next = {};
}

void UringLoop::Attach(int fd) {
  AssertInLoopThread();
  Watch* w = Find(fd);
  if (w == nullptr || !w->used || w->ring) return;
  AskArrivalTimes(fd);
  if (w->poll != 0) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_poll_remove(sqe, w->poll);
    io_uring_sqe_set_data64(sqe, kIgnore);
    w->poll = 0;
  }
  w->ring = true;
  Queue(fd);
}

void UringLoop::ArmPoll(int fd, Watch& w) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_add(sqe, fd, w.events);
  w.poll = Ticket(kPoll, fd);
  io_uring_sqe_set_data64(sqe, w.poll);
}

void UringLoop::ArmReceive(int fd, Watch& w) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_recvmsg_multishot(sqe, fd, &shape_, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  w.recv = Ticket(kRecv, fd);
  io_uring_sqe_set_data64(sqe, w.recv);
}

void UringLoop::SendRest(int fd, Watch& w) {
  io_uring_sqe* sqe = Sqe();
  // MSG_WAITALL: the ring sends it all, waiting for room as it must.
  io_uring_prep_send(sqe, fd, w.sending.data.get() + w.sending.done, w.sending.size - w.sending.done,
                     MSG_NOSIGNAL | MSG_WAITALL);
  w.send = Ticket(kSend, fd);
  io_uring_sqe_set_data64(sqe, w.send);
  w.unsubmitted = sqe;
  unsubmitted_.push_back(fd);
}

// More bytes for a copy: it grows if it must.
void UringLoop::Join(Copy& c, std::span<const uint8_t> bytes) {
  if (c.size + bytes.size() > c.capacity) {
    Copy grown = TakeCopy(std::max(c.capacity * 2, c.size + bytes.size()));
    if (c.data) std::memcpy(grown.data.get(), c.data.get(), c.size);
    grown.size = c.size;
    grown.done = c.done;
    ReturnCopy(std::move(c));
    c = std::move(grown);
  }
  std::memcpy(c.data.get() + c.size, bytes.data(), bytes.size());
  c.size += bytes.size();
}

// Arms what ended since the last wait: the wake's poll, each watched
// descriptor's poll or receive, and says which attached ones can send.
void UringLoop::Prepare() {
  if (!wakeArmed_) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_poll_multishot(sqe, wake_.Get(), EPOLLIN);
    io_uring_sqe_set_data64(sqe, kWakeData);
    wakeArmed_ = true;
  }
  if (recycled_) {
    for (int fd : starved_) Queue(fd);
    starved_.clear();
    recycled_ = false;
  }
  for (int fd : rearm_) {
    Watch& w = watches_[static_cast<size_t>(fd)];
    w.queued = false;
    if (!w.used) continue;
    if (w.ring) {
      if (w.recv == 0 && !w.eof && w.error == 0) ArmReceive(fd, w);
    } else if (w.poll == 0 && w.events != 0) {
      ArmPoll(fd, w);
    }
  }
  rearm_.clear();
  for (int fd : writable_) {
    Watch& w = watches_[static_cast<size_t>(fd)];
    if (w.used && w.ring && (w.events & EPOLLOUT) && w.send == 0) Emit(w, EPOLLOUT);
  }
  writable_.clear();
}

// --- waiting ---

std::span<const epoll_event> UringLoop::Wait(uint64_t until) {
  AssertInLoopThread();
  ++stamp_;
  mine_.clear();
  Prepare();
  const Window window = Gathered(until);
  waitEnd_ = window.until;
  // The window: what was prepared goes now, and the wait ends when it is
  // over (or when as many completions came as one wait takes).
  if (window.hold != 0) Enter(kMostCompletions, window.hold);
  if (!mine_.empty() || io_uring_cq_ready(&ring_) > 0) {
    if (io_uring_sq_ready(&ring_) > 0) Enter(0, 0);
  } else {
    Enter(1, window.until);
  }
  Harvest();
  Woke();
  return mine_;
}

// One io_uring_enter: submits what was prepared, and waits for
// `completions` until `until` (at or before now: does not wait).
void UringLoop::Enter(unsigned completions, uint64_t until) {
  ++syscalls_;
  const uint64_t now = until == UINT64_MAX ? 0 : StampClock();
  if (until == UINT64_MAX) {
    io_uring_submit_and_wait(&ring_, completions);
  } else if (completions == 0 || until <= now) {
    io_uring_submit_and_get_events(&ring_);
  } else {
    const timespec wait = TimespecOf(until - now);
    __kernel_timespec timeout{wait.tv_sec, wait.tv_nsec};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &cqe, completions, &timeout, nullptr);
  }
  Submitted();
}

void UringLoop::Submitted() {
  for (int fd : unsubmitted_) watches_[static_cast<size_t>(fd)].unsubmitted = nullptr;
  unsubmitted_.clear();
}

void UringLoop::Harvest() {
  unsigned head, n = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    Complete(*cqe);
    if (++n == kMostCompletions) break;
  }
  io_uring_cq_advance(&ring_, n);
  filled_ = n == kMostCompletions;
}

void UringLoop::Complete(const io_uring_cqe& cqe) {
  const uint64_t data = cqe.user_data;
  const int res = cqe.res;
  const bool more = cqe.flags & IORING_CQE_F_MORE;
  if (data == kIgnore) return;
  if (data == kWakeData) {
    if (!more) wakeArmed_ = false;
    return;
  }
  const int fd = static_cast<int>(data & 0xffffffff);
  Watch* w = Find(fd);
  switch (static_cast<Op>(data >> 32 & 3)) {
    case kPoll:
      if (w == nullptr || w->poll != data) return;  // of a descriptor removed, or a poll replaced
      w->poll = 0;
      if (res != -ECANCELED) Emit(*w, res < 0 ? EPOLLERR : static_cast<uint32_t>(res));
      Queue(fd);  // armed again at the next wait: still ready, it says so again
      return;
    case kRecv: {
      const bool mine = w != nullptr && w->recv == data;
      if (cqe.flags & IORING_CQE_F_BUFFER) {
        const unsigned buffer = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (mine && res >= 0) {
          Received(*w, buffer, res);
        } else {
          Recycle(buffer);
        }
      } else if (mine && res < 0 && res != -ECANCELED && res != -ENOBUFS) {
        w->error = -res;
        Emit(*w, EPOLLIN | EPOLLERR);
      }
      // A receive that ended is armed again at the next wait (unless the
      // end was the connection's), one out of buffers once one comes back.
      if (mine && !more) {
        w->recv = 0;
        if (res == -ENOBUFS) {
          starved_.push_back(fd);
        } else {
          Queue(fd);
        }
      }
      return;
    }
    case kSend: {
      if (w == nullptr || w->send != data) {
        if (auto it = orphans_.find(data); it != orphans_.end()) {
          ReturnCopy(std::move(it->second));
          orphans_.erase(it);
        }
        return;
      }
      w->send = 0;
      if (res > 0) w->sending.done += static_cast<size_t>(res);
      if (res > 0 && w->sending.done < w->sending.size) return SendRest(fd, *w);
      if (res < 0 && res != -ECANCELED) w->sendError = -res;
      if (res == 0 && w->sending.done < w->sending.size) w->sendError = EPIPE;
      ReturnCopy(std::move(w->sending));
      w->sending = {};
      if (w->sendError == 0 && w->next.size > 0) return Next(fd, *w);
      ReturnCopy(std::move(w->next));
      w->next = {};
      if (w->sendError != 0) {
        Emit(*w, EPOLLOUT | EPOLLERR);
      } else if (w->events & EPOLLOUT) {
        Emit(*w, EPOLLOUT);
      }
      return;
    }
  }
}

void UringLoop::Received(Watch& w, unsigned buffer, int bytes) {
  uint8_t* base = pool_ + size_t{buffer} * kBufferBytes;
  io_uring_recvmsg_out* out = io_uring_recvmsg_validate(base, bytes, &shape_);
  if (out == nullptr) return Recycle(buffer);
  const unsigned size = io_uring_recvmsg_payload_length(out, bytes, &shape_);
  int64_t arrived = 0;
  for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, &shape_); c != nullptr;
       c = io_uring_recvmsg_cmsg_nexthdr(out, &shape_, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t;
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      arrived = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
  }
  if (size == 0) {  // the peer closed in order
    w.eof = true;
    Recycle(buffer);
  } else {
    const auto at = static_cast<uint32_t>(static_cast<uint8_t*>(io_uring_recvmsg_payload(out, &shape_)) - base);
    w.inbox.push_back({static_cast<uint16_t>(buffer), at, size, arrived});
  }
  Emit(w, EPOLLIN);
}

void UringLoop::Emit(Watch& w, uint32_t events) {
  if (w.emitted == stamp_) {
    mine_[w.index].events |= events;
    return;
  }
  w.emitted = stamp_;
  w.index = mine_.size();
  mine_.push_back({events, {.u64 = w.word}});
}

void UringLoop::Recycle(unsigned buffer) {
  io_uring_buf_ring_add(buffers_, pool_ + size_t{buffer} * kBufferBytes, kBufferBytes, static_cast<uint16_t>(buffer),
                        io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffers_, 1);
  recycled_ = true;
}

// --- a connection's bytes ---

Transport::Io UringLoop::Take(int fd, std::span<uint8_t> into, int64_t* arrived) {
  AssertInLoopThread();
  Transport::Io io;
  io.calls = 0;
  io.bytes = -1;
  Watch* w = Find(fd);
  if (w == nullptr || !w->used) {
    io.error = EBADF;
    return io;
  }
  // As a read of the socket would: as much as has arrived and fits, timed
  // by its last bytes.
  size_t n = 0;
  while (n < into.size() && w->head < w->inbox.size()) {
    Chunk& c = w->inbox[w->head];
    const size_t part = std::min<size_t>(into.size() - n, c.size);
    std::memcpy(into.data() + n, pool_ + size_t{c.buffer} * kBufferBytes + c.at, part);
    n += part;
    *arrived = c.arrived;
    c.at += static_cast<uint32_t>(part);
    c.size -= static_cast<uint32_t>(part);
    if (c.size > 0) break;
    Recycle(c.buffer);
    ++w->head;
  }
  if (w->head == w->inbox.size()) {
    w->inbox.clear();
    w->head = 0;
  } else if (w->head >= 64 && 2 * w->head >= w->inbox.size()) {  // what was taken goes
    w->inbox.erase(w->inbox.begin(), w->inbox.begin() + static_cast<std::ptrdiff_t>(w->head));
    w->head = 0;
  }
  if (n > 0) {
    io.bytes = static_cast<ssize_t>(n);
    return io;
  }
  if (w->eof) {
    io.bytes = 0;
  } else {
    io.error = w->error != 0 ? w->error : EAGAIN;
  }
  return io;
}

Transport::Io UringLoop::Give(int fd, std::span<const uint8_t> bytes) {
  AssertInLoopThread();
  Transport::Io io;
  io.calls = 0;
  io.bytes = -1;
  io.wants = Transport::Wants::Writable;
  Watch* w = Find(fd);
  if (w == nullptr || !w->used || !w->ring) {
    io.error = EBADF;
  } else if (w->sendError != 0) {
    io.error = w->sendError;
  } else if (bytes.empty()) {
    io.bytes = 0;
  } else if (w->send == 0) {
    w->sending = TakeCopy(0);
    Join(w->sending, bytes);
    SendRest(fd, *w);
    io.bytes = static_cast<ssize_t>(bytes.size());
  } else if (w->unsubmitted != nullptr && w->next.size == 0 && w->sending.size + bytes.size() <= kMostJoined) {
    Join(w->sending, bytes);
    w->unsubmitted->addr = reinterpret_cast<uintptr_t>(w->sending.data.get() + w->sending.done);
    w->unsubmitted->len = static_cast<uint32_t>(w->sending.size - w->sending.done);
    io.bytes = static_cast<ssize_t>(bytes.size());
  } else if ((w->unsubmitted == nullptr || w->next.size > 0) && w->next.size + bytes.size() <= kMostNext) {
    Join(w->next, bytes);
    io.bytes = static_cast<ssize_t>(bytes.size());
  } else {
    io.error = EAGAIN;
  }
  return io;
}

bool UringLoop::Holding(int fd) const {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size()) return false;
  const Watch& w = watches_[static_cast<size_t>(fd)];
  return w.used && w.ring && (w.head < w.inbox.size() || w.eof || w.error != 0);
}

// A copy of room for `room` bytes, holding none yet: a spare one when one
// is large enough (a fresh allocation of a large frame's size costs page
// faults on every send).
UringLoop::Copy UringLoop::TakeCopy(size_t room) {
  Copy c;
  std::vector<Copy>& spares = room <= kCopyBytes ? spare_ : spareLarge_;
  for (size_t i = spares.size(); i-- > 0;) {
    if (spares[i].capacity >= room) {
      c = std::move(spares[i]);
      spares[i] = std::move(spares.back());
      spares.pop_back();
      break;
    }
  }
  if (!c.data) {
    c.capacity = std::max(room, kCopyBytes);
    c.data = std::make_unique_for_overwrite<uint8_t[]>(c.capacity);
  }
  c.size = c.done = 0;
  return c;
}

// The bytes written while the last send was in flight go now.
void UringLoop::Next(int fd, Watch& w) {
  w.sending = std::move(w.next);
  w.next = {};
  SendRest(fd, w);
}

void UringLoop::ReturnCopy(Copy copy) {
  if (!copy.data) return;
  if (copy.capacity == kCopyBytes) {
    if (spare_.size() < kSpareCopies) spare_.push_back(std::move(copy));
  } else if (spareLarge_.size() < kSpareLarge && copy.capacity <= kMostJoined) {
    spareLarge_.push_back(std::move(copy));
  }
}
