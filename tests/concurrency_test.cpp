// The UI thread's connects, sends and disconnects racing the clients' own
// receive threads on the same connections, against the reference server.
// Run under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "App_Client.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"
#include "ReferenceServer.h"

namespace {

constexpr int kClients = 8;

std::vector<std::unique_ptr<TClient>> MakeClients() {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TClient>());
  return clients;
}

TEST(Concurrency, ConnectSendDisconnectCyclesAgainstEchoingServerLoseNothingAndLeakNothing) {
  ReferenceServer server;
  int fds = OpenDescriptorCount();
  int threads = BaselineThreadCount();
  std::vector<uint8_t> body(2000, 0x42);
  {
    LogCapture log;
    auto clients = MakeClients();
    constexpr int kCycles = 150;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (auto& c : clients) c->Connect("127.0.0.1", server.Port());
      for (int round = 0; round < 3; ++round) {
        for (auto& c : clients) c->SendPacket(TestPacketType, body.data(), 1000 + (cycle * 37 + round) % 1000);
      }
      for (auto& c : clients) c->Disconnect();
    }
    clients.clear();  // joins every receive thread
    std::string expected;
    for (int i = 0; i < kCycles * kClients; ++i) expected += "TClient::Disconnect()\n";
    EXPECT_EQ(log.Text(), expected);
  }
  EXPECT_EQ(OpenDescriptorCount(), fds);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(Concurrency, ReceiveThreadsClosingWhileTheUiThreadSends) {
  // Every connection's first frame is answered with a foreign record, so the
  // receive thread closes the connection while sends keep coming.
  ReferenceServer server({"--fault", "foreign"});
  int fds = OpenDescriptorCount();
  std::vector<uint8_t> body(2000, 0x42);
  std::string text;
  {
    LogCapture log;
    auto clients = MakeClients();
    auto closed = [&](uint64_t cycle) {  // every receive thread has met its foreign record
      for (auto& c : clients) {
        if (c->Stats().counters.foreignRecord.Get() <= cycle) return false;
      }
      return true;
    };
    for (uint64_t cycle = 0; cycle < 60; ++cycle) {
      for (auto& c : clients) c->Connect("127.0.0.1", server.Port());
      // Sends go on until every receive thread has closed its connection.
      for (int round = 0; round < 20 || (!closed(cycle) && round < 100000); ++round) {
        for (auto& c : clients) c->SendPacket(TestPacketType, body.data(), 1500);
      }
      for (auto& c : clients) c->Disconnect();
    }
    clients.clear();
    text = log.Text();
  }
  // Whatever the interleaving, only these texts may appear.
  const std::string foreign = Cp949("TClient::Execute() 알 수 없는 패킷 : 0x07, Size : 4");
  auto allowed = [](const std::string& line) {
    return line == "TClient::Disconnect()" || line == "TClient::Connect() Already connected." ||
           line == "TClient::SendPacket() Disconnected., 1512" ||
           (line.starts_with("TClient::SendPacket() Socket Error # ") && line.ends_with(", 1512"));
  };
  size_t foreignLines = 0;
  for (size_t at; (at = text.find(foreign)) != std::string::npos; ++foreignLines) {
    text.erase(at, foreign.size());
  }
  EXPECT_EQ(foreignLines, 60u * kClients) << "one foreign record a connection";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(allowed(line)) << line;
  }
  EXPECT_EQ(OpenDescriptorCount(), fds);
}

}  // namespace
