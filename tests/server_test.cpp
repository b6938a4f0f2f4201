// The reference frame server on the wire: what each scripted fault puts on
// a connection whose client has 100 frames waiting in the server's input,
// and how the connection ends (FIN or RST). A test of the client through a
// fault is only as good as the fault, so each is checked here first.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "Desktop.h"
#include "Loopback.h"
#include "Packet.h"
#include "ReferenceServer.h"
#include "Wait.h"
#include "indy/IdTCPClient.h"
#include "Scratch.h"

namespace {

using namespace std::chrono_literals;

// The i-th test frame: one record whose 1000-byte body is all i.
Bytes TestFrame(int i) { return Frame(Record(TestPacketType, 1000, 999, 0) + Bytes(1000, uint8_t(i))); }

// Joins the frames in the order given, repeats included, so {2, 1} yields frame 2 before frame 1,
// the answer the reorder case expects.
Bytes Frames(std::initializer_list<int> indexes) {
  Bytes all;
  for (int i : indexes) all += TestFrame(i);
  return all;
}

// Both ends are included: FramesFrom(2, 100) is 99 frames, 99 * 1016 = 100584 bytes. A first above
// last gives no bytes.
Bytes FramesFrom(int first, int last) {
  Bytes all;
  for (int i = first; i <= last; ++i) all += TestFrame(i);
  return all;
}

// Returns a blocking IPv4 socket that the caller must close. SOCK_CLOEXEC keeps a program exec'd
// later from inheriting a copy, which would hold the connection open after the test's own close. A
// failed connect is recorded by EXPECT and the descriptor is still returned, because ASSERT cannot
// be used in a function that returns a value.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A reset always sets ended too. When both flags are false, the wait ran out or a call failed with
// something other than ECONNRESET; bytes then holds whatever had arrived by that point.
struct Answer {
  Bytes bytes;         // everything the server sent
  bool reset = false;  // ended with RST rather than FIN
  bool ended = false;  // the server ended the connection (within 10 s)
};

// Reads until the server's side ends.
Answer ReadToEnd(int fd) {
  Answer a;
  uint8_t chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole answer, so a server that trickles bytes
    // may take longer in total as long as no single gap reaches the limit.
    if (poll(&p, 1, 10000) != 1) return a;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      a.bytes.insert(a.bytes.end(), chunk, chunk + n);
      continue;
    }
    // errno means something only when recv returned a negative value, hence the order of the test.
    // Zero is the FIN; any other error leaves both flags false.
    a.reset = n < 0 && errno == ECONNRESET;
    a.ended = n == 0 || a.reset;
    return a;
  }
}

// Sends `wire` in one go, closes the sending half (so a silent server sees
// the client leave), and reads the server's answer to its end.
Answer Exchange(uint16_t port, const Bytes& wire) {
  // The result of the send is ignored because under faults such as reset or close the server may
  // end the connection before taking all the input. MSG_NOSIGNAL turns the resulting SIGPIPE,
  // which would kill the test program, into a plain error.
  int fd = Dial(port);
  (void)!send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  // Only the sending half is closed. The server sees end of input while its answer can still be
  // read; a full close here would lose the answer.
  shutdown(fd, SHUT_WR);
  Answer a = ReadToEnd(fd);
  close(fd);
  return a;
}

TEST(ReferenceServer, EveryScriptedFaultOnTheWireWithAHundredFramesWaiting) {
  const Bytes wire = FramesFrom(1, 100);
  // The burst answer is frame 1 a thousand times, with frames 2 to 100 added in the table: 1099
  // frames, 1116584 bytes.
  Bytes burst;
  for (int i = 0; i < 1000; ++i) burst += TestFrame(1);
  Bytes dropped, duplicated;
  // Counting starts at 1, so with N = 10 the frames 10, 20, ... 100 are the ones hit: dropped
  // keeps 90 frames, and duplicated has 110, each extra copy directly after its original.
  for (int i = 1; i <= 100; ++i) {
    if (i % 10 != 0) dropped += TestFrame(i);
    duplicated += TestFrame(i);
    if (i % 10 == 0) duplicated += TestFrame(i);
  }
  // A test frame is a 4-byte big-endian count, a 12-byte record header and 1000 body bytes, 1016
  // in all. Half a frame after the count is therefore 4 + 508 = 512 bytes, under a count that
  // promises 1012. The negative count FF FF FF FB reads as -5, the huge one as 2147483647, and the
  // short header is one byte under 12. Where FramesFrom(2, 100) follows, the fault replaces or
  // repeats only the first frame and the rest are echoed normally.
  const struct {
    const char* fault;
    Bytes answer;
    bool reset;
  } cases[] = {
      {"echo", wire, false},
      {"reset", {}, true},
      {"close", {}, false},
      {"close-mid-frame", Bytes(wire.begin(), wire.begin() + 4 + 1016 / 2), false},
      {"negative-count", {0xFF, 0xFF, 0xFF, 0xFB}, false},
      {"huge-count", Bytes{0x7F, 0xFF, 0xFF, 0xFF} + Bytes(10, 0x5A), false},
      {"short-header", Frame(Bytes(11, 0x11)) + FramesFrom(2, 100), false},
      {"inconsistent", Frame(Record(TestPacketType, 8, 8, 8)) + FramesFrom(2, 100), false},
      {"short-body", Frame(Record(TestPacketType, 100, 99, 10)) + FramesFrom(2, 100), false},
      {"foreign", Frame(Record(7, 4, 3, 4) + Record(TestPacketType, 3, 2, 3)) + FramesFrom(2, 100), false},
      {"burst", burst + FramesFrom(2, 100), false},
      {"trickle", wire, false},
      {"drop-every=10", dropped, false},
      {"duplicate-every=10", duplicated, false},
      {"reorder", Frames({2, 1}) + FramesFrom(3, 100), false},
      {"misroute", wire, false},  // alone, there is no other connection to send to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case gets its own server, so frame counts and first-frame state cannot carry over from
    // the fault before.
    ReferenceServer server({"--fault", c.fault});
    Answer a = Exchange(server.Port(), wire);
    EXPECT_TRUE(a.ended) << "the server ends the connection once the client has gone";
    EXPECT_EQ(a.reset, c.reset) << (c.reset ? "expected RST" : "expected an orderly close (FIN)");
    // The sizes are compared separately because the byte comparison below prints only its message.
    // A size of 100584 instead of 101600, for example, points to one missing frame.
    EXPECT_EQ(a.bytes.size(), c.answer.size());
    EXPECT_TRUE(a.bytes == c.answer) << "not the fault's bytes";
  }
}

TEST(ReferenceServer, MisrouteSendsEachConnectionsFirstFrameToAnother) {
  ReferenceServer server({"--fault", "misroute"});
  int a = Dial(server.Port()), b = Dial(server.Port());
  // connect can return once the kernel has finished the handshake, before the server has accepted.
  // If b were not yet known to the server, a's frame would have no other connection to go to and
  // would come back to a.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both accepted
  (void)!send(a, TestFrame(1).data(), 1016, MSG_NOSIGNAL);
  // Both buffers are exactly one frame long and MSG_WAITALL waits until they are full, so two
  // frames arriving together are still read one at a time.
  Bytes toB(1016), toA(1016);
  EXPECT_EQ(recv(b, toB.data(), toB.size(), MSG_WAITALL), 1016);
  EXPECT_EQ(toB, TestFrame(1)) << "a's first frame goes to b";
  (void)!send(b, (TestFrame(2) + TestFrame(3)).data(), 2032, MSG_NOSIGNAL);
  EXPECT_EQ(recv(a, toA.data(), toA.size(), MSG_WAITALL), 1016);
  EXPECT_EQ(toA, TestFrame(2)) << "b's first frame goes to a";
  EXPECT_EQ(recv(b, toB.data(), toB.size(), MSG_WAITALL), 1016);
  EXPECT_EQ(toB, TestFrame(3)) << "later frames come back to their sender";
  close(a);
  close(b);
}

TEST(ReferenceServer, DelayHoldsEveryEchoBack) {
  ReferenceServer server({"--delay", "50"});
  int fd = Dial(server.Port());
  // The clock starts before the send, so the measured time covers the whole round trip. Only the
  // lower bound is checked, since a busy machine can lengthen the trip but not shorten it.
  auto start = std::chrono::steady_clock::now();
  (void)!send(fd, TestFrame(1).data(), 1016, MSG_NOSIGNAL);
  Bytes echo(1016);
  EXPECT_EQ(recv(fd, echo.data(), echo.size(), MSG_WAITALL), 1016);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(echo, TestFrame(1));
  close(fd);
}

TEST(ReferenceServer, ANonReadingServerStillNoticesTheClientLeave) {
  ReferenceServer server({"--fault", "no-read"});
  // The 3 frames stay unread in the server's input, so it must notice the client's FIN without
  // reading up to it. The test leaves a.reset unchecked: closing a socket with unread input
  // commonly sends RST instead of FIN.
  Answer a = Exchange(server.Port(), FramesFrom(1, 3));
  EXPECT_TRUE(a.ended);
  EXPECT_TRUE(a.bytes.empty());
}

TEST(ReferenceServer, AnAbsurdCountClosesTheConnectionInsteadOfBufferingTowardIt) {
  ReferenceServer server;
  int fd = Dial(server.Port());
  // The count announces 2147483647 bytes and 1 MiB of zeros follows. With no shutdown after the
  // send, the end that ReadToEnd sees has to come from the server's own decision.
  Bytes wire = Bytes{0x7F, 0xFF, 0xFF, 0xFF} + Bytes(1 << 20, 0);
  (void)!send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);  // the client does not leave
  Answer a = ReadToEnd(fd);
  EXPECT_TRUE(a.ended);
  EXPECT_TRUE(a.bytes.empty());
  close(fd);
}

TEST(ReferenceServer, EchoesFramesOfEverySizeWhole) {
  ReferenceServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  TMemoryStream out, in;
  // With the 12-byte header the records are 12, 13, 2011 and 70012 bytes, from a header with no
  // body to one larger than 64 KiB. At length 0 the next field is -1.
  for (int32_t length : {0, 1, 1999, 70000}) {
    Bytes record = Record(TestPacketType, length, length - 1, static_cast<size_t>(length));
    out.Clear();
    out.Write(record.data(), static_cast<int64_t>(record.size()));
    // The true makes Write put the byte count before the stream, and ReadStream with -1 takes its
    // length from that count on the wire. So neither stream contains the 4 count bytes, and the
    // result is compared with the bare record.
    c.IOHandler->Write(&out, 0, true);
    in.Clear();
    c.IOHandler->ReadStream(&in, -1);
    EXPECT_EQ(Bytes(in.Memory(), in.Memory() + in.Size()), record) << length;
  }
}

TEST(ReferenceServer, SaysSoWhenItsPortIsTakenOrAnArgumentIsBad) {
  // Keeps its port occupied for the whole test, so the server started on the same port has to fail
  // to bind.
  LoopbackServer holder;
  std::string errors, output;
  EXPECT_EQ(ReferenceServer::RunToEnd({"--port", std::to_string(holder.Port())}, &errors), 2);
  EXPECT_NE(errors.find("127.0.0.1:" + std::to_string(holder.Port()) + " is already in use"),
            std::string::npos)
      << errors;
  // Each entry pairs an argument list with the start of the message it must produce. Besides
  // malformed values, the list covers options that are valid alone but conflict, such as two ports
  // or a fault on echoes in a mode that sends none.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--fault", "drop-every=0"}, "N \"0\": expected a whole number from 1"},
      {{"--fault", "drop-every"}, "--fault \"drop-every\": takes =N"},
      {{"--fault", "reorder=2"}, "--fault \"reorder=2\": takes no =N"},
      {{"--fault", "nonsense"}, "unknown fault \"nonsense\""},
      {{"--delay", "-1"}, "--delay \"-1\": expected a time"},
      {{"--port", "70000"}, "--port \"70000\": expected a whole number from 0 to 65535"},
      {{"--mode", "x"}, "--mode \"x\": expected echo, sink, flood or broadcast"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--listen", "localhost"}, "--listen \"localhost\": expected an IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:"}, "--listen PORT \"\": expected a whole number from 0 to 65535"},
      {{"--listen", "[::1]7000"}, "--listen \"[::1]7000\": expected an IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:7000", "--port", "7001"}, "--listen and --port name two ports"},
      {{"--fault", "reset", "--mode", "sink"}, "--fault reset acts on echoes; --mode sink sends none"},
      {{"--threads", "0"}, "--threads \"0\": expected a whole number from 1 to 256"},
      {{"--threads", "2", "--mode", "broadcast"}, "--mode broadcast sends between connections"},
  };
  for (const auto& [args, says] : bad) {
    // Status 2 marks a refusal to start, the same as for the taken port, while --help and
    // --version end with 0.
    EXPECT_EQ(ReferenceServer::RunToEnd(args, &errors), 2) << args[0];
    EXPECT_NE(errors.find(std::string("frameload-server: ") + says), std::string::npos) << errors;
    EXPECT_NE(errors.find("usage: frameload-server"), std::string::npos) << errors;
  }
  // errors still holds the last refusal's text here, so the check for an empty string below also
  // depends on RunToEnd replacing its contents.
  EXPECT_EQ(ReferenceServer::RunToEnd({"--help"}, &errors, &output), 0);
  EXPECT_NE(output.find("usage: frameload-server"), std::string::npos);
  EXPECT_NE(output.find("silent-after=N"), std::string::npos) << "the faults are listed";
  EXPECT_EQ(errors, "");
  EXPECT_EQ(ReferenceServer::RunToEnd({"--version"}, &errors, &output), 0);
  EXPECT_EQ(output, "frameload-server " FRAMELOAD_VERSION "\n");
}

// --mode flood keeps a reader's socket full: 64 MiB of whole test frames
// arrive while the server is never waited for (a loop that slept between
// writes delivered 0.2 MB a second).
TEST(ReferenceServer, FloodModeKeepsTheReaderBusy) {
  ReferenceServer server({"--mode", "flood"});
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TMemoryStream in;
  int64_t bytes = 0;
  // The deadline is looked at only between frames and does not interrupt a ReadStream that is
  // waiting. Reaching 64 MiB in 20 seconds takes about 3.2 MiB a second.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (bytes < 64 * 1024 * 1024 && std::chrono::steady_clock::now() < until) {
    in.Clear();
    client.IOHandler->ReadStream(&in, -1);
    ASSERT_EQ(in.Size(), 1512) << "one 1500-byte record a frame";
    // ReadStream strips the 4-byte count, so it is added back: 1516 bytes a frame on the wire, and
    // 44268 frames to pass 67108864.
    bytes += 4 + in.Size();
  }
  EXPECT_GE(bytes, 64 * 1024 * 1024);
  client.Disconnect();
}

// --threads N: N serving threads on one port, each with its own loop; every
// connection, wherever the kernel puts it, is echoed as with one.
TEST(ReferenceServer, SeveralThreadsShareThePortAndEchoAll) {
  ReferenceServer server({"--threads", "3"});
  // All 30 connections stay open together through the three rounds, so the kernel has many to
  // spread over the threads and each must keep working after its first echo.
  std::vector<std::unique_ptr<TIdTCPClient>> clients;
  for (int i = 0; i < 30; ++i) {
    clients.push_back(std::make_unique<TIdTCPClient>());
    clients.back()->Connect("127.0.0.1", server.Port());
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      TMemoryStream out, in;
      // The body bytes equal the client's index, so an echo delivered to the wrong connection
      // would fail the comparison.
      const Bytes frame = TestFrame(static_cast<int>(i));
      // Skips the frame's own 4-byte count because Write adds one; sending both would put a second
      // count inside the frame.
      out.Write(frame.data() + 4, static_cast<int64_t>(frame.size() - 4));
      clients[i]->IOHandler->Write(&out, 0, true);
      clients[i]->IOHandler->ReadStream(&in, -1);
      ASSERT_EQ(Bytes(in.Memory(), in.Memory() + in.Size()), Bytes(frame.begin() + 4, frame.end())) << i;
    }
  }
  std::string errors, output;
  ReferenceServer::RunToEnd({"--threads", "2", "--version"}, &errors, &output);
  EXPECT_EQ(output, "frameload-server " FRAMELOAD_VERSION "\n");
}

// --opt=value, the banner that names what the server plays, and IPv6.
// --listen takes a port as other tools write it: ADDR:PORT, [ADDR]:PORT.
TEST(ReferenceServer, ListenTakesAnAddressWithItsPort) {
  for (const char* form : {"127.0.0.1:%u", "[::1]:%u", "[127.0.0.1]:%u"}) {
    const uint16_t port = FreePort();
    char listen[64];
    std::snprintf(listen, sizeof listen, form, port);
    SCOPED_TRACE(listen);
    const std::string output = Scratch("server-listen.txt");
    Process server({FRAMELOAD_SERVER, "--listen", listen}, {}, output);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("listening") != std::string::npos; }, 10s))
        << ReadFile(output);
    const std::string where = std::string(form).starts_with("[::1]") ? "[::1]" : "127.0.0.1";
    // The space after the port makes the match cover the whole number, so 7000 is not found inside
    // 70001.
    EXPECT_NE(ReadFile(output).find("listening on " + where + ":" + std::to_string(port) + " "), std::string::npos)
        << ReadFile(output);
  }
}

TEST(ReferenceServer, ListensOnIPv6AndSaysWhatItPlays) {
  uint16_t port = FreePort();
  const std::string output = Scratch("server-v6.txt");
  // The option's value begins after its first equals sign, so --fault=drop-every=2 passes
  // drop-every=2 whole. The delay is given as 5ms and must appear in the banner as 5 ms.
  Process server({FRAMELOAD_SERVER, "--listen=::1", "--port=" + std::to_string(port), "--fault=drop-every=2",
                  "--delay=5ms"},
                 {}, output);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("listening") != std::string::npos; }, 10s));
  EXPECT_EQ(ReadFile(output).substr(0, ReadFile(output).find('\n')),
            "frameload-server: listening on [::1]:" + std::to_string(port) + " (echo, fault drop-every=2, delay 5 ms)");
  // Dial speaks only IPv4, so this connection is made by hand.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // A count of 1 and a single body byte, too short for a record header, so the echo cannot depend
  // on a valid record. As the connection's first frame it is not the one drop-every=2 removes.
  const Bytes frame = {0, 0, 0, 1, 0x42};
  ASSERT_EQ(write(fd, frame.data(), frame.size()), 5);
  Bytes echo(5);
  ASSERT_EQ(recv(fd, echo.data(), echo.size(), MSG_WAITALL), 5);
  EXPECT_EQ(echo, frame);
  close(fd);
}

}  // namespace
