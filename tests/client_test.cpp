// The test client against a scripted peer on loopback: exact log bytes for
// every fault, and the connection's behaviour around each.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <thread>

#include "App_Client.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"

namespace {

using namespace std::chrono_literals;

std::string ShortHeader(int64_t pos, int64_t size) {
  return Cp949("TClient::Execute() 남아있는 패킷량이 부족함 #1. " + std::to_string(pos) + ", " +
               std::to_string(size) + "\n");
}
std::string ShortBody(int64_t pos, int64_t size) {
  return Cp949("TClient::Execute() 남아있는 패킷량이 부족함 #2. " + std::to_string(pos) + ", " +
               std::to_string(size) + "\n");
}
std::string Inconsistent(const char* type, int check, int64_t pos, int64_t size, int length) {
  return Cp949("TClient::Execute() 패킷 무결성 에러 - " + std::string(type) + ", " +
               std::to_string(check) + " - " + std::to_string(pos) + ", " + std::to_string(size) +
               ", " + std::to_string(length) + "\n");
}
std::string Foreign(const char* type, int length) {
  return Cp949("TClient::Execute() 알 수 없는 패킷 : 0x" + std::string(type) +
               ", Size : " + std::to_string(length));
}
std::string Clause1(const std::string& message) { return Cp949("접속 해제 #1 " + message + "\n"); }

// A record no test case uses: its line marks "everything before was walked".
const Bytes kSentinelFrame = Frame(Record(0x5E7E7E7E, 1, 1, 1));
const std::string kSentinelLine = Inconsistent("5e7e7e7e", 1, 12, 13, 1);

class ClientTest : public ::testing::Test {
 protected:
  Peer ConnectPeer() {
    client_->Connect("127.0.0.1", server_.Port());
    return server_.Accept();
  }

  bool WaitNotConnected() {
    return WaitFor([this] { return !client_->IsConnected(); });
  }

  // Once the client has lost its connection: connects again, lets the
  // sentinel through and returns what was logged before it. This proves the
  // client is reconnectable and that everything earlier has been walked.
  std::string LogBeforeSentinel(const LogCapture& log) {
    EXPECT_TRUE(WaitNotConnected());
    Peer peer = ConnectPeer();
    peer.Send(kSentinelFrame);
    EXPECT_TRUE(log.WaitFor(kSentinelLine));
    std::string text = log.Text();
    EXPECT_TRUE(text.ends_with(kSentinelLine)) << text;
    return text.substr(0, text.size() - kSentinelLine.size());
  }

  LoopbackServer server_;
  std::unique_ptr<TClient> client_ = std::make_unique<TClient>();
};

struct ReceiveCase {
  const char* name;
  Bytes wire;
  std::string log;
};

// Each case: the peer sends the bytes, then closes in order. The client must
// write exactly the case's lines (a peer's close adds none) and reconnect.
TEST_F(ClientTest, LogsEveryReceiveFaultExactly) {
  const Bytes good = GoodRecord(3);
  const ReceiveCase cases[] = {
      {"empty frame", Frame({}), ""},
      {"11-byte payload", Frame(Bytes(11, 0)), ShortHeader(0, 11)},
      {"two good records", Frame(Cat({good, GoodRecord(0)})), ""},
      {"record then 5 stray bytes", Frame(Cat({good, Bytes(5, 1)})), ShortHeader(15, 20)},
      {"LengthCheck equal to Length", Frame(Record(TestPacketType, 4, 4, 4)),
       Inconsistent("bfcf", 4, 12, 16, 4)},
      {"inconsistent foreign record", Frame(Record(0x12345, -9, 7, 0)),
       Inconsistent("12345", 7, 12, 12, -9)},
      {"Length past the payload", Frame(Record(TestPacketType, 100, 99, 10)), ShortBody(12, 22)},
      {"foreign record, then a good one", Frame(Cat({Record(7, 4, 3, 4), good})), Foreign("07", 4)},
      {"foreign record drops the frames after it",
       Cat({Frame(Record(0x1BFCF, 0, -1, 0)), Frame(Bytes(11, 0))}), Foreign("1bfcf", 0)},
      {"negative Length", Frame(Cat({Record(TestPacketType, -5, -6, 0), good})), ""},
      {"smallest Length, largest LengthCheck", Frame(Record(TestPacketType, INT_MIN, INT_MAX, 0)),
       ""},
      {"body larger than the body area", Frame(Cat({GoodRecord(40000), good})), ""},
      {"every frame before the close is walked",
       Cat({Frame(Bytes(11, 0)), Frame({}), Frame(Cat({good, Bytes(1, 0)})), Frame(Bytes(2, 0))}),
       ShortHeader(0, 11) + ShortHeader(15, 16) + ShortHeader(0, 2)},
      {"half a frame is never walked", Cat({Frame(Bytes(3, 0)), Bytes{0, 0, 0, 20}, Bytes(11, 0)}),
       ShortHeader(0, 3)},
  };
  for (bool bytewise : {false, true}) {
    for (const ReceiveCase& c : cases) {
      if (bytewise && c.wire.size() > 2000) continue;  // splitting adds nothing but time
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", one byte per segment" : ", one write"));
      LogCapture log;
      {
        Peer peer = ConnectPeer();
        if (bytewise) {
          peer.SendBytewise(c.wire);
        } else {
          peer.Send(c.wire);
        }
      }  // the peer closes in order here
      EXPECT_EQ(LogBeforeSentinel(log), c.log);
      client_->Disconnect();
    }
  }
}

TEST_F(ClientTest, ManyFramesInOneSegmentAreAllWalked) {
  Bytes wire;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    Bytes junk(static_cast<size_t>(1 + i % 11), 0);  // 1..11 bytes: a short header each
    for (const Bytes& frame : {Frame(junk), Frame(GoodRecord(i))}) {
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    expected += ShortHeader(0, static_cast<int64_t>(junk.size()));
  }
  LogCapture log;
  {
    Peer peer = ConnectPeer();
    peer.Send(wire);
  }
  EXPECT_EQ(LogBeforeSentinel(log), expected);
}

TEST_F(ClientTest, SendPacketPutsOneFrameOnTheWire) {
  LogCapture log;
  Peer peer = ConnectPeer();
  Bytes body(60000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  for (int32_t length : {1000, 1999}) {
    client_->SendPacket(TestPacketType, body.data(), length);
    Bytes expected = Frame(Cat({Record(TestPacketType, length, length - 1, 0),
                                Bytes(body.begin(), body.begin() + length)}));
    EXPECT_EQ(peer.Receive(expected.size()), expected) << "length " << length;
  }
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ClientTest, NullBodySendsTheHeaderOnlyAndItsEchoIsAShortBody) {
  LogCapture log;
  Peer peer = ConnectPeer();
  client_->SendPacket(TestPacketType, nullptr, 1500);
  Bytes frame = peer.Receive(16);
  EXPECT_EQ(frame, Frame(Record(TestPacketType, 1500, 1499, 0)));
  peer.Send(frame);
  ASSERT_TRUE(log.WaitFor(ShortBody(12, 12)));
  EXPECT_EQ(log.Text(), ShortBody(12, 12));
}

TEST_F(ClientTest, ClosedClientSendsNothingAndSaysNothing) {
  LogCapture log;
  uint8_t body[2000] = {};
  client_->SendPacket(TestPacketType, body, 1000);  // never connected
  Peer peer = ConnectPeer();
  client_->Disconnect();
  client_->SendPacket(TestPacketType, body, 1000);  // after a close
  EXPECT_TRUE(peer.Receive(1).empty());
  EXPECT_EQ(log.Text(), "TClient::Disconnect()\n");
}

TEST_F(ClientTest, ConnectFailuresAreLoggedAndLeaveTheConnectionAsItWas) {
  LogCapture log;
  Peer peer = ConnectPeer();
  client_->Connect("127.0.0.1", server_.Port());  // already open
  EXPECT_EQ(log.Text(), "TClient::Connect() Already connected.\n");
  uint8_t body[1000] = {};
  client_->SendPacket(TestPacketType, body, 1000);
  EXPECT_EQ(peer.Receive(1016).size(), 1016u) << "the open connection must be unaffected";

  client_->Disconnect();
  uint16_t deadPort;
  {
    LoopbackServer gone;
    deadPort = gone.Port();
  }
  client_->Connect("127.0.0.1", deadPort);
  EXPECT_EQ(log.Text(), "TClient::Connect() Already connected.\nTClient::Disconnect()\n"
                        "TClient::Connect() Socket Error # 111 Connection refused\n");
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(ClientTest, DisconnectWhileTheThreadWaitsWritesOnlyItsOwnLine) {
  LogCapture log;
  {
    Peer peer = ConnectPeer();
    peer.Send(Cat({Bytes{0, 0, 0, 50}, Bytes(20, 0)}));  // the thread now waits mid-frame
    std::this_thread::sleep_for(20ms);
    client_->Disconnect();
    EXPECT_TRUE(peer.WaitForClose());
  }
  EXPECT_EQ(LogBeforeSentinel(log), "TClient::Disconnect()\n");
}

TEST_F(ClientTest, DisconnectOfANeverConnectedClient) {
  LogCapture log;
  client_->Disconnect();
  EXPECT_EQ(log.Text(), "TClient::Disconnect()\n");
}

TEST_F(ClientTest, ServerResetIsLoggedAndRecovered) {
  LogCapture log;
  {
    Peer peer = ConnectPeer();
    peer.Send(Frame(GoodRecord(10)));
    std::this_thread::sleep_for(20ms);
    peer.Reset();
  }
  EXPECT_EQ(LogBeforeSentinel(log), Clause1("Socket Error # 104 Connection reset by peer"));
}

TEST_F(ClientTest, NegativeByteCountIsLoggedAndClosesTheConnection) {
  LogCapture log;
  Peer peer = ConnectPeer();
  peer.Send(Cat({Bytes{0xFF, 0xFF, 0xFF, 0xFB}, Frame(Bytes(11, 0))}));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_EQ(LogBeforeSentinel(log), Clause1("Invalid frame byte count -5."));
}

// A count above the limit is refused as soon as it is read, before any of
// its bytes are stored: a line naming both, and the connection closes.
TEST_F(ClientTest, AByteCountAboveTheLimitIsRefusedAndClosesTheConnection) {
  LogCapture log;
  Peer peer = ConnectPeer();
  peer.Send(Cat({Bytes{0x01, 0x00, 0x00, 0x01}, Bytes(1000, 0)}));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_EQ(LogBeforeSentinel(log),
            Clause1("Frame byte count 16777217 exceeds the limit of 16777216."));
}

// In a child process whose address space is capped, a frame that declares
// 1 GiB (the client's limit raised to allow it) and keeps coming outgrows
// the memory there is: the receive thread reports it on the clause for
// failures outside the socket pack and closes.
[[maybe_unused]] void RunOutOfMemoryScenario() {
  LoopbackServer server;
  LogCapture log;
  TClient client;
  client.Connection->IOHandler->SetMaxByteCount(1 << 30);
  client.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  rlimit cap{};
  getrlimit(RLIMIT_AS, &cap);
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  cap.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
  setrlimit(RLIMIT_AS, &cap);
  peer.Send(Bytes{0x40, 0x00, 0x00, 0x00});
  Bytes chunk(1 << 20, 0x5A);
  const std::string line = Cp949("접속 해제 #2 Out of memory while expanding memory stream\n");
  for (int i = 0; i < 1024 && log.Text().find(line) == std::string::npos; ++i) {
    if (send(peer.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;  // closed
  }
  bool reported = log.WaitFor(line) && log.Text() == line;
  for (int i = 0; i < 5000 && client.IsConnected(); ++i) usleep(1000);
  _exit(reported && !client.IsConnected() ? 0 : 1);
}

TEST(ClientDeathTest, RunningOutOfMemoryForAFrameIsReportedAndRecovered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space that a cap would break";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfMemoryScenario(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ClientLifetime, DestroyingAClientStopsItsThreadEvenWhileItWaits) {
  LoopbackServer server;
  int threads = BaselineThreadCount();
  int fds = OpenDescriptorCount();
  {
    TClient client;
    client.Connect("127.0.0.1", server.Port());
    Peer peer = server.Accept();
    peer.Send(Bytes{0, 0, 1, 0});  // the thread waits inside a frame
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenDescriptorCount(), fds);
}

}  // namespace
