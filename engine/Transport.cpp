/*
 * Moves bytes over a socket with plain system calls and picks up the kernel's receive time beside
 * the data. Opened turns the timestamps on, and ReadSome then gets them through ReceiveTimed,
 * which reads them from recvmsg's control messages. Failed calls return a negative count with
 * errno saved beside it.
 */
#include "Transport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Net.h"

std::string Transport::Words(int error) const { return SocketErrorWords(error); }

void AskArrivalTimes(int fd) {
  // The kernel says when what a read takes arrived: an echo's latency ends
  // there, whenever the loop gets to read it.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

ssize_t ReceiveTimed(int fd, std::span<uint8_t> into, int64_t* arrived) {
  iovec io{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, 0);
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t;
      // Copied out because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      *arrived = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
  }
  return n;
}

void PlainTransport::Opened(int fd) { AskArrivalTimes(fd); }

Transport::Io PlainTransport::ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) {
  *arrived = 0;
  Io result;
  result.bytes = ReceiveTimed(fd, into, arrived);
  if (result.bytes < 0) result.error = errno;
  return result;
}

Transport::Io PlainTransport::WriteSome(int fd, std::span<const uint8_t> bytes) {
  Io result;
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE.
  result.bytes = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (result.bytes < 0) result.error = errno;
  // Io defaults to Readable, which would have a blocked write wait for the wrong event.
  result.wants = Wants::Writable;
  return result;
}
