/*
 * One background thread polls a wake-up pipe, the listener and the accepted sockets, cuts the
 * received bytes into length-prefixed frames and records what it finds. The constructor starts
 * that thread and the destructor stops it. Other threads steer it with one-byte commands on the
 * pipe and read results as copies taken under the mutex. Unfinished input stays in a map local to
 * the thread, while a connection's figures remain in the shared vector after its socket is closed.
 */
#include "RecordingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "Loopback.h"
#include "Packet.h"
#include "Wait.h"

namespace {

// Used by the server thread alone, so it needs no lock. slot is an index rather than a pointer
// because connections_ may reallocate as it grows.
struct Accepted {
  size_t slot;
  std::vector<uint8_t> in;
  bool shut = false;  // this side has closed its sending half
};

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

RecordingServer::RecordingServer(uint16_t port, bool echo) : echo_(echo) {
  listener_ = ListenOnLoopback(port, &port_);
  EXPECT_GE(listener_, 0) << "port " << port << " is taken";
  EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
  // Started last, since Run polls the listener and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

RecordingServer::~RecordingServer() {
  (void)!write(wake_[1], "q", 1);
  // Run still uses these descriptors until it has seen the 'q', so they are closed after the join.
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void RecordingServer::CloseAll() { (void)!write(wake_[1], "c", 1); }

std::vector<RecordingServer::Connection> RecordingServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int RecordingServer::OpenCount() const {
  std::lock_guard lock(mutex_);
  int open = 0;
  for (const Connection& c : connections_) open += !c.closed;
  return open;
}

bool RecordingServer::WaitUntil(
    const std::function<bool(const std::vector<Connection>&)>& done) const {
  return WaitFor([&] { return done(Connections()); });
}

namespace {

int64_t UnixNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::vector<int64_t> RecordingServer::FrameTimes() const {
  std::lock_guard lock(mutex_);
  return frameTimes_;
}

void RecordingServer::Run() {
  std::map<int, Accepted> peers;
  uint8_t chunk[64 * 1024];
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Rebuilt each round: entries 0 and 1 are fixed and sockets start at 2, so one accepted below
    // is first polled in the next round.
    for (auto& [fd, peer] : peers) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), -1);
    if (fds[0].revents) {
      char command = 'q';
      (void)!read(wake_[0], &command, 1);
      if (command == 'q') break;
      for (auto& [fd, peer] : peers) {
        // Sends FIN but keeps receiving; the connection counts as open until recv reports the
        // client's end.
        shutdown(fd, SHUT_WR);
        peer.shut = true;
      }
      // Input skipped here is not lost: poll reports it again while it stays unread.
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        connections_.push_back({});
        connections_.back().openedAt = UnixNs();
        peers[fd] = Accepted{connections_.size() - 1, {}};
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Accepted& peer = peers[fds[i].fd];
      ssize_t got = recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        std::lock_guard lock(mutex_);
        connections_[peer.slot].closed = true;
        connections_[peer.slot].closedAt = UnixNs();
        close(fds[i].fd);
        peers.erase(fds[i].fd);
        continue;
      }
      peer.in.insert(peer.in.end(), chunk, chunk + got);
      size_t at = 0;
      while (peer.in.size() - at >= 4) {
        int32_t count = DecodeFrameCount(std::span<const uint8_t, 4>(peer.in.data() + at, 4));
        // A frame is a 4-byte count and that many payload bytes; an incomplete one waits in
        // peer.in for the next recv.
        if (count < 0 || peer.in.size() - at - 4 < static_cast<size_t>(count)) break;
        const uint8_t* payload = peer.in.data() + at + 4;
        int32_t length = count >= 12 ? static_cast<int32_t>(Le32(payload + 4)) : -1;
        // For a body length of 1000, count must be 1012 and the third word 999.
        bool wellFormed = count >= 12 && Le32(payload) == TestPacketType &&
                          static_cast<int32_t>(Le32(payload + 8)) == length - 1 &&
                          count == 12 + length && length >= 1000 && length <= 1999;
        {
          std::lock_guard lock(mutex_);
          Connection& c = connections_[peer.slot];
          if (!wellFormed) {
            ++c.malformed;
          } else {
            c.minLength = c.frames == 0 ? length : std::min(c.minLength, length);
            c.maxLength = std::max(c.maxLength, length);
          }
          ++c.frames;
          frameTimes_.push_back(UnixNs());
        }
        // Outside the lock, so a slow send does not hold up the accessors.
        if (echo_ && !peer.shut &&
            send(fds[i].fd, peer.in.data() + at, 4 + count, MSG_NOSIGNAL) == 4 + count) {
          std::lock_guard lock(mutex_);
          ++connections_[peer.slot].echoed;
        }
        at += 4 + count;
      }
      peer.in.erase(peer.in.begin(), peer.in.begin() + at);
    }
  }
  for (auto& [fd, peer] : peers) close(fd);
}
