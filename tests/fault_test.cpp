// Fault injection through the reference server: every scripted fault
// against a running client, checked for the exact log, the client's state
// afterwards, a later Connect that works, and nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "App_Client.h"
#include "Engine.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"
#include "ReferenceServer.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

std::string Line(const std::string& utf8) { return Cp949(utf8); }
// The echo of a header-only frame: the mark that everything before it has
// been walked, for faults that leave the connection open.
const std::string kSentinel = Line("TClient::Execute() 남아있는 패킷량이 부족함 #2. 12, 12\n");

struct FaultCase {
  const char* fault;
  bool staysConnected;
  std::string log;  // before the sentinel, when the connection stays
};

// The faults the reference server scripts, and the exact log each gives,
// whichever driver feeds the client.
const FaultCase kFaults[] = {
    {"reset", false, Line("접속 해제 #1 Socket Error # 104 Connection reset by peer\n")},
    {"close", false, ""},
    {"close-mid-frame", false, ""},
    {"negative-count", false, Line("접속 해제 #1 Invalid frame byte count -5.\n")},
    {"foreign", false, Line("TClient::Execute() 알 수 없는 패킷 : 0x07, Size : 4")},
    {"short-header", true, Line("TClient::Execute() 남아있는 패킷량이 부족함 #1. 0, 11\n")},
    {"inconsistent", true, Line("TClient::Execute() 패킷 무결성 에러 - bfcf, 8 - 12, 20, 8\n")},
    {"short-body", true, Line("TClient::Execute() 남아있는 패킷량이 부족함 #2. 12, 22\n")},
    {"oversize", true, ""},
    {"burst", true, ""},
    {"trickle", true, ""},
};

TEST(FaultInjection, EveryScriptedFaultAgainstARunningClient) {
  const auto& cases = kFaults;
  std::vector<uint8_t> body(2000, 0x33);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    ReferenceServer server({"--fault", c.fault});
    int fds = OpenDescriptorCount();
    int threads = BaselineThreadCount();
    {
      LogCapture log;
      TClient client;
      client.Connect("127.0.0.1", server.Port());
      client.SendPacket(TestPacketType, body.data(), 1000);  // the fault answers this frame
      if (c.staysConnected) {
        client.SendPacket(TestPacketType, nullptr, 1500);  // echoed after the fault
        ASSERT_TRUE(log.WaitFor(kSentinel));
        EXPECT_EQ(log.Text(), c.log + kSentinel);
        EXPECT_TRUE(client.IsConnected());
        client.Disconnect();
      } else {
        EXPECT_TRUE(WaitFor([&] { return !client.IsConnected(); }));
        EXPECT_TRUE(c.log.empty() || log.WaitFor(c.log));
        std::this_thread::sleep_for(20ms);  // room for a line that must not come
        EXPECT_EQ(log.Text(), c.log);
      }
      std::string before = log.Text();
      client.Connect("127.0.0.1", server.Port());
      EXPECT_TRUE(client.IsConnected()) << "a later Connect works";
      client.Disconnect();
      EXPECT_EQ(log.Text(), before + "TClient::Disconnect()\n");
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(ThreadCount(), threads);
  }
}

// The same table through frameload-cli's engine: the same bytes in the
// log, the same state afterwards, and the run's own Disconnect line last.
TEST(FaultInjection, EveryScriptedFaultThroughTheEngine) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.fault);
    ReferenceServer server({"--fault", c.fault});
    const int fds = OpenDescriptorCount();
    const int threads = BaselineThreadCount();
    {
      LogCapture log;
      EngineSettings settings;
      settings.traffic.port = server.Port();
      settings.traffic.interval = 10ms;
      settings.traffic.minBody = settings.traffic.maxBody = 1000;
      settings.traffic.tickLines = false;
      settings.threads = 1;
      Engine engine(settings);
      engine.Connect();
      ASSERT_TRUE(WaitFor([&] { return engine.ConnectsEnded() == 1; }));
      ASSERT_EQ(engine.Read(false).connected, 1);
      engine.StartTraffic();
      if (c.staysConnected) {
        // Echoes after the fault's answer: everything before them is walked.
        EXPECT_TRUE(WaitFor([&] { return engine.Read(false).totals.matched >= 2; }));
        EXPECT_EQ(engine.Read(false).connected, 1);
      } else {
        EXPECT_TRUE(WaitFor([&] { return engine.Read(false).connected == 0; }));
        EXPECT_TRUE(c.log.empty() || log.WaitFor(c.log));
        std::this_thread::sleep_for(20ms);  // room for a line that must not come
      }
      engine.StopTraffic();
      EXPECT_EQ(log.Text(), c.log);
      engine.Disconnect();
      EXPECT_EQ(log.Text(), c.log + "TClient::Disconnect()\n");
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(ThreadCount(), threads);
  }
}

TEST(FaultInjection, AHugeDeclaredFrameIsRefusedAtOnce) {
  ReferenceServer server({"--fault", "huge-count"});
  LogCapture log;
  TClient client;
  std::vector<uint8_t> body(1000, 1);
  client.Connect("127.0.0.1", server.Port());
  client.SendPacket(TestPacketType, body.data(), 1000);
  const std::string line =
      Line("접속 해제 #1 Frame byte count 2147483647 exceeds the limit of 16777216.\n");
  ASSERT_TRUE(log.WaitFor(line));
  EXPECT_TRUE(WaitFor([&] { return !client.IsConnected(); }));
  EXPECT_EQ(log.Text(), line);
}

// Large frames to many clients at once: once they have been walked, the
// memory they took goes back to the system.
TEST(FaultInjection, MemoryTakenByABurstOfLargeFramesGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#else
  constexpr int kClients = 20;
  LoopbackServer server;
  LogCapture log;
  std::vector<std::unique_ptr<TClient>> clients;
  std::vector<Peer> peers;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TClient>());
    clients.back()->Connect("127.0.0.1", server.Port());
    peers.push_back(server.Accept());
  }
  const Bytes frame = Frame(GoodRecord(15 << 20));  // just under the 16 MiB limit
  for (auto& peer : peers) peer.Send(Frame(GoodRecord(1000)));  // warm-up
  ASSERT_TRUE(WaitFor([&] {
    for (auto& c : clients) {
      if (c->FramesReceived() != 1) return false;
    }
    return true;
  }));
  const long before = ResidentKiB();
  std::vector<std::thread> senders;
  for (auto& peer : peers) senders.emplace_back([&] { peer.Send(frame); });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(WaitFor([&] {
    for (auto& c : clients) {
      if (c->FramesReceived() != 2) return false;
    }
    return true;
  }));
  EXPECT_LT(ResidentKiB() - before, 8 * 1024) << "KiB still held after 20 x 15 MiB were walked";
  EXPECT_EQ(log.Text(), "");
#endif
}

TEST(FaultInjection, AServerThatStopsReadingBlocksTheSenderUntilItGoes) {
  auto server = std::make_unique<ReferenceServer>(std::vector<std::string>{"--fault", "no-read"});
  LogCapture log;
  TClient client;
  client.Connect("127.0.0.1", server->Port());
  std::vector<uint8_t> body(2000, 7);
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread ui([&] {  // plays the UI thread's ticks
    while (!stop) {
      client.SendPacket(TestPacketType, body.data(), 1999);
      ++sent;
    }
  });
  // The socket buffers fill, then a send blocks.
  int last = -1;
  EXPECT_TRUE(WaitFor([&] {
    int now = sent.load();
    bool stuck = now == last && now > 0;
    last = now;
    std::this_thread::sleep_for(100ms);
    return stuck;
  }));
  server.reset();  // the server goes: the blocked send fails and returns
  stop = true;
  ui.join();
  EXPECT_FALSE(client.IsConnected());
  // The failed send closes and reports; the receive thread may see the
  // reset first and report it too, in either order around those lines.
  std::istringstream lines(log.Text());
  int disconnects = 0, sendFailures = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "TClient::Disconnect()") {
      ++disconnects;
    } else if ((line.starts_with("TClient::SendPacket() Socket Error # ") ||
                line.starts_with("TClient::SendPacket() Disconnected.")) &&
               line.ends_with(", 2011")) {
      EXPECT_EQ(disconnects, 1) << "the close comes before the report";
      ++sendFailures;
    } else {
      EXPECT_EQ(line, Line("접속 해제 #1 Socket Error # 104 Connection reset by peer"));
    }
  }
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(sendFailures, 1);

  ReferenceServer again;
  client.Connect("127.0.0.1", again.Port());
  EXPECT_TRUE(client.IsConnected()) << "the client recovers";
}

TEST(Soak, TenThousandConnectDisconnectCyclesLeaveNothingBehind) {
  ReferenceServer server;
  std::vector<std::unique_ptr<TClient>> clients;
  LogCapture log;  // 10,000 "TClient::Disconnect()" lines
  int fds = OpenDescriptorCount();
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<TClient>());
  int threads = ThreadCount();
  auto round = [&] {
    for (auto& c : clients) c->Connect("127.0.0.1", server.Port());
    for (auto& c : clients) c->Disconnect();
  };
  round();  // warm-up: buffers and streams exist from here on
  [[maybe_unused]] long rss = ResidentKiB();
  for (int cycle = 1; cycle < 100; ++cycle) round();
  // A receive thread lets go of its socket once its read has ended.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptorCount() == fds; })) << "every socket closed";
  EXPECT_EQ(ThreadCount(), threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's own bookkeeping grows with every thread event.)
  EXPECT_LT(ResidentKiB() - rss, 4 * 1024) << "KiB grown over 9,900 cycles";
#endif
  std::string text = log.Text();
  EXPECT_EQ(static_cast<long>(text.size()), 10000L * 22) << "only the Disconnect lines";
  clients.clear();
  EXPECT_EQ(OpenDescriptorCount(), fds);
}

}  // namespace
