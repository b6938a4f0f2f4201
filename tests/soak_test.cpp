// Nothing lost: 100 clients in traffic against an echoing server, with the
// server closing every connection in order, and the clients disconnecting,
// by turns every few seconds. Every frame the server echoed before its close
// must have been received and walked by its client, frame for frame.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "App_Client.h"
#include "LogCapture.h"
#include "Packet.h"
#include "RecordingServer.h"
#include "Wait.h"
#include "vcl/SysUtils.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 100;
constexpr int kCycles = 10;
constexpr auto kTraffic = 3s;


TEST(NothingLost, EveryFrameEchoedBeforeTheServersCloseIsWalked) {
  RecordingServer server(0);
  LogCapture log;
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TClient>());
  std::vector<uint8_t> body(2000, 0x61);
  int64_t echoedTotal = 0, receivedTotal = 0;
  int clientCloses = 0;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const size_t base = server.Connections().size();
    for (auto& c : clients) c->Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitFor([&] { return server.OpenCount() == kClients; }, 20s));
    std::vector<int64_t> start;
    for (auto& c : clients) start.push_back(c->FramesReceived());

    // Ticks of 70 ms: one record of 1000..1999 bytes from every client.
    for (auto end = std::chrono::steady_clock::now() + kTraffic; std::chrono::steady_clock::now() < end;) {
      for (auto& c : clients) c->SendPacket(TestPacketType, body.data(), 1000 + Random(1000));
      std::this_thread::sleep_for(70ms);
    }

    if (cycle % 2 == 0) {
      server.CloseAll();
      ASSERT_TRUE(WaitFor([&] {
        for (auto& c : clients) {
          if (c->IsConnected()) return false;
        }
        return server.OpenCount() == 0;
      }, 20s));
      auto connections = server.Connections();
      for (int k = 0; k < kClients; ++k) {
        const auto& seen = connections[base + static_cast<size_t>(k)];
        EXPECT_EQ(clients[k]->FramesReceived() - start[k], seen.echoed) << "client " << k;
        EXPECT_EQ(seen.malformed, 0);
        echoedTotal += seen.echoed;
        receivedTotal += clients[k]->FramesReceived() - start[k];
      }
    } else {
      for (auto& c : clients) c->Disconnect();
      ++clientCloses;
      ASSERT_TRUE(WaitFor([&] { return server.OpenCount() == 0; }, 20s));
    }
  }
  clients.clear();
  std::string expected;
  for (int i = 0; i < clientCloses * kClients; ++i) expected += "TClient::Disconnect()\n";
  EXPECT_EQ(log.Text(), expected) << "no fault line";
  std::fprintf(stderr, "nothing lost: %lld frames echoed before server closes, %lld walked\n",
               static_cast<long long>(echoedTotal), static_cast<long long>(receivedTotal));
  EXPECT_GT(echoedTotal, kClients * 5 * 30);
}

}  // namespace
