#include "Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>

#include <cstring>

void Connection::TakeConnecting(UniqueFd socket) {
  socket_ = std::move(socket);
  ++serial_;
  writeWatched_ = true;
  loop_.Add(socket_.Get(), EPOLLOUT, Word());
}

void Connection::Established(bool noDelay) {
  // With Nagle's algorithm a frame waits for the acknowledgement of the one
  // before, which a server that answers later delays by up to 40 ms, and
  // that wait would be charged to the server.
  const int one = 1;
  if (noDelay) setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The kernel says when what a read takes arrived: an echo's latency ends
  // there, whenever the loop gets to read it.
  setsockopt(socket_.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  loop_.Modify(socket_.Get(), EPOLLIN, Word());
  writeWatched_ = false;
  reader_.Reset();
}

void Connection::Close() {
  socket_.Reset();  // also leaves the epoll set
  writeWatched_ = false;
  std::vector<uint8_t>().swap(queue_);
  queueSent_ = 0;
  reader_.Reset();
}

void Connection::WatchWrites(bool on) {
  if (writeWatched_ == on) return;
  loop_.Modify(socket_.Get(), EPOLLIN | (on ? EPOLLOUT : 0u), Word());
  writeWatched_ = on;
}

Connection::Write Connection::Ready(size_t bytes, int* error) {
  if (queueSent_ < queue_.size() && !Flush(error)) return Write::Failed;
  const size_t waiting = queue_.size() - queueSent_;
  // A frame larger than the queue still goes when nothing waits.
  return waiting > 0 && waiting + bytes > kQueueBytes ? Write::Blocked : Write::Done;
}

Connection::Write Connection::Send(std::span<const uint8_t> frame, int* error) {
  const size_t waiting = queue_.size() - queueSent_;
  size_t took = 0;
  if (waiting == 0) {
    const ssize_t n = send(socket_.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    loop_.CountSyscall();
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *error = errno;
      return Write::Failed;
    }
    took = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (took < frame.size()) {
    queue_.insert(queue_.end(), frame.begin() + static_cast<std::ptrdiff_t>(took), frame.end());
    WatchWrites(true);
  }
  return Write::Done;
}

bool Connection::Flush(int* error) {
  while (queueSent_ < queue_.size()) {
    const ssize_t n = send(socket_.Get(), queue_.data() + queueSent_, queue_.size() - queueSent_, MSG_NOSIGNAL);
    loop_.CountSyscall();
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      *error = errno;
      return false;
    }
    queueSent_ += static_cast<size_t>(n);
  }
  if (queueSent_ == queue_.size()) {
    queue_.clear();
    queueSent_ = 0;
    if (queue_.capacity() > kQueueBytes) std::vector<uint8_t>().swap(queue_);  // a large frame's room goes back
  }
  WatchWrites(queueSent_ < queue_.size());
  return true;
}

ssize_t ReceiveStamped(int fd, std::span<uint8_t> buffer, int64_t* arrived) {
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, 0);
  *arrived = 0;
  for (cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t;
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      *arrived = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
  }
  return got;
}
