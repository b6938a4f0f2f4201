// The io_uring loop's own work, on a real TCP connection over loopback: a
// connection's bytes through the ring with the kernel's times and no
// system call of their own, a close that really closes while the ring
// holds a send and unread bytes, and receives that run out of buffers
// losing nothing. (Every test of the engine also runs on both loops.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "EventLoop.h"
#include "Loopback.h"
#include "RingTransport.h"
#include "Stamp.h"
#include "UniqueFd.h"
#include "UringLoop.h"

namespace {

constexpr uint64_t kWord = 7;  // the connection's first socket in slot 7: serial 1

int64_t Realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A non-blocking socket whose connect to 127.0.0.1:`port` has begun.
int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// A ring loop and one connection on it, connected to a peer on loopback.
struct Ring : ::testing::Test {
  void SetUp() override {
    std::string why;
    if (!UringAvailable(&why)) GTEST_SKIP() << "this kernel refuses the ring: " << why;
    loop = std::make_unique<UringLoop>();
    loop->BindToThisThread();
    connection = std::make_unique<Connection>(*loop, 7, 1 << 24);
    connection->SetTransport(std::make_unique<RingTransport>(*loop));
    connection->TakeConnecting(UniqueFd(ConnectTo(server.Port())));
    peer = std::make_unique<Peer>(server.Accept());
    ASSERT_TRUE(WaitForEvent()) << "the connect's end was not reported";
    connection->Established(true);
  }

  // Waits (up to 10 s) for an event of the connection; true if one came.
  bool WaitForEvent() {
    const uint64_t end = StampClock() + 10'000'000'000;
    while (StampClock() < end) {
      for (const epoll_event& e : loop->Wait(StampClock() + 100'000'000)) {
        if (e.data.u64 == (uint64_t{1} << 32 | kWord)) return true;
      }
    }
    return false;
  }

  // Reads every frame that has arrived into `frames` (and their times).
  Connection::Read Receive(std::vector<Bytes>* frames, std::vector<int64_t>* times = nullptr) {
    int error = 0;
    std::string words;
    auto take = [&](std::span<const uint8_t> payload, int64_t arrived) {
      frames->emplace_back(payload.begin(), payload.end());
      if (times != nullptr) times->push_back(arrived);
      return true;
    };
    Connection::Read r;
    do r = connection->Receive(buffer, take, &error, &words);
    while (r == Connection::Read::More);
    return r;
  }

  LoopbackServer server;
  std::unique_ptr<UringLoop> loop;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Peer> peer;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
};

// A frame each way: what arrives carries the kernel's time of it, and
// neither the send nor the read is a system call: the ring makes both
// within the loop's waits.
TEST_F(Ring, ABytesWayThroughTheRingIsTimedByTheKernelAndCostsNoCallOfItsOwn) {
  // The kernel turns its arrival times on in the background the first time
  // a socket asks (deferred work): the first frames may come before.
  const Bytes payload(1000, 0x5a);
  std::vector<Bytes> frames;
  std::vector<int64_t> times;
  int64_t before = 0, after = 0;
  uint64_t calls = 0;
  for (int tries = 0; tries < 100 && (times.empty() || times.back() == 0); ++tries) {
    frames.clear();
    times.clear();
    before = Realtime();
    peer->Send(Frame(payload));
    ASSERT_TRUE(WaitForEvent());
    after = Realtime();
    calls = loop->Syscalls();
    EXPECT_EQ(Receive(&frames, &times), Connection::Read::Drained);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
    if (times[0] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(times[0], before) << "no time of the kernel's";
  EXPECT_LE(times[0], after);

  int error = 0;
  const Bytes out = Frame(Bytes(1456, 0xa5));
  ASSERT_EQ(connection->Ready(out.size(), &error), Connection::Write::Done);
  ASSERT_EQ(connection->Send(out, &error), Connection::Write::Done);
  EXPECT_EQ(loop->Syscalls(), calls) << "a read or a send made a system call of its own";
  loop->Wait(0);  // submits the send
  EXPECT_EQ(peer->Receive(out.size()), out);
}

// Closing a connection whose send is still in flight (the peer reads
// nothing) and whose bytes arrived unread: the socket really closes, for
// the ring's hold on it ends with the close, and what the loop held of it
// is not reported for the next socket on the same descriptor.
TEST_F(Ring, ACloseEndsWhatTheRingHoldsOfTheSocket) {
  const Bytes big = Frame(Bytes(4 << 20, 1));  // more than the socket buffers take: the send stays in flight
  int error = 0;
  ASSERT_EQ(connection->Send(big, &error), Connection::Write::Done);
  peer->Send(Frame(Bytes(100, 2)));
  ASSERT_TRUE(WaitForEvent());
  const int fd = connection->Fd();
  connection->Close();
  // The peer drains what was sent and then sees the end.
  std::vector<uint8_t> sink(1 << 16);
  timeval limit{10, 0};
  setsockopt(peer->Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssize_t got;
  while ((got = recv(peer->Fd(), sink.data(), sink.size(), 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the socket did not close (recv: " << got << ")";
  // A new connection takes the same descriptor: what the old one left
  // unread is not its own.
  const int next = ConnectTo(server.Port());
  ASSERT_EQ(next, fd);
  Peer second = server.Accept();
  loop->Add(next, EPOLLOUT, 99);
  loop->Attach(next);
  EXPECT_FALSE(loop->Holding(next)) << "the closed socket's bytes are held for the new one";
  second.Send(Frame(Bytes(10, 3)));
  std::vector<uint8_t> into(4096);
  int64_t arrived = 0;
  Transport::Io io;
  for (const uint64_t end = StampClock() + 10'000'000'000; StampClock() < end;) {
    loop->Wait(StampClock() + 10'000'000);
    if ((io = loop->Take(next, into, &arrived)).bytes > 0) break;
  }
  EXPECT_EQ(io.bytes, 14) << "the new connection's own frame";
  loop->Remove(next);
  close(next);
}

// Frames written while a send is in flight (the peer not reading yet) wait
// in the loop, as a socket's buffer would take them, and follow that send
// in order once the peer reads: none is lost or sent ahead of it.
TEST_F(Ring, FramesWrittenWhileASendIsInFlightFollowItInOrder) {
  Bytes expected = Frame(Bytes(4 << 20, 1));  // more than the socket buffers take: the send stays in flight
  int error = 0;
  ASSERT_EQ(connection->Send(expected, &error), Connection::Write::Done);
  loop->Wait(0);  // submitted
  for (int k = 0; k < 5; ++k) {  // what the loop holds behind a send in flight (8 KiB)
    const Bytes frame = Frame(Bytes(1456, static_cast<uint8_t>(k + 2)));
    ASSERT_EQ(connection->Ready(frame.size(), &error), Connection::Write::Done) << "frame " << k;
    ASSERT_EQ(connection->Send(frame, &error), Connection::Write::Done) << "frame " << k;
    expected += frame;
  }
  std::atomic<bool> read{false};
  Bytes got;
  std::thread reader([&] {
    got = peer->Receive(expected.size());
    read = true;
  });
  for (const uint64_t end = StampClock() + 20'000'000'000; !read && StampClock() < end;) {
    for (const epoll_event& e : loop->Wait(StampClock() + 10'000'000)) {
      if ((e.events & EPOLLOUT) && !connection->Flush(&error)) ADD_FAILURE() << "a flush failed: " << error;
    }
  }
  reader.join();
  EXPECT_TRUE(got == expected) << "not what was written, in order (" << got.size() << " of " << expected.size() << " bytes)";
}

// A peer that sends far more than the loop's buffers hold while the
// connection reads nothing: the receives that ran out are armed again once
// buffers come back, and every frame arrives, whole and in order.
TEST_F(Ring, ReceivesThatRunOutOfBuffersLoseNothing) {
  constexpr int kFrames = 4000;  // 4 MB, twice what the buffers hold
  std::thread writer([&] {
    for (int k = 0; k < kFrames; ++k) {
      Bytes payload(1000, static_cast<uint8_t>(k % 251));
      payload[0] = static_cast<uint8_t>(k >> 8);
      payload[1] = static_cast<uint8_t>(k);
      peer->Send(Frame(payload));
    }
  });
  // Waits a while without reading: the buffers run out (the writer then
  // waits for room).
  for (const uint64_t until = StampClock() + 300'000'000; StampClock() < until;) loop->Wait(until);
  std::vector<Bytes> frames;
  const uint64_t end = StampClock() + 20'000'000'000;
  while (frames.size() < kFrames && StampClock() < end) {
    loop->Wait(StampClock() + 100'000'000);
    ASSERT_NE(Receive(&frames), Connection::Read::Failed);
  }
  writer.join();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_EQ(frames[k].size(), 1000u);
    ASSERT_EQ((frames[k][0] << 8 | frames[k][1]), k & 0xffff) << "frame " << k;
    ASSERT_EQ(frames[k][999], k % 251) << "frame " << k;
  }
}

}  // namespace
