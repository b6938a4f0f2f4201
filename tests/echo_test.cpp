// Echo accounting of real clients against a scripted peer on loopback: the
// peer takes the stamped records the clients send and answers them in the
// order a row scripts (dropped, repeated, swapped, sent to the other
// client, after a reconnect, split into bytes), and each row checks every
// count of the accounting.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "App_Client.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"
#include "Stamp.h"
#include "Wait.h"

namespace {

// Checks the echo accounting of clients over loopback connections by comparing their counts with
// those a scripted exchange must give. A scene pairs two clients with the accepted ends of their
// connections and keeps the raw frames each client sent, so a script can replay them in any order
// or on the other client's connection. A row then waits until the expected number of records has
// come in, disconnects, and compares the totals. That order matters, as disconnecting turns
// records still in flight into unanswered ones.
constexpr int32_t kBody = 100;
// Frames here have one fixed size, so Send() can cut the received stream by multiplication alone.
constexpr size_t kFrame = FrameCountSize + RecordHeaderSize + kBody;

// A count a row leaves out is expected to be zero, so a record counted under the wrong heading
// fails twice.
struct Expect {
  uint64_t matched = 0, lost = 0, duplicated = 0, reordered = 0, misrouted = 0, stale = 0,
           unstamped = 0, unanswered = 0;
};

// Two clients (0 and 1), each with its peer, and the frames each has sent
// so far as the peer received them.
class Scene {
 public:
  Scene() {
    for (uint32_t i = 0; i < 2; ++i) {
      clients_.push_back(std::make_unique<TClient>(i));
      Reconnect(i);
    }
  }

  // Client `i` sends `n` stamped records; its peer takes them.
  void Send(uint32_t i, int n) {
    std::vector<uint8_t> body(kBody, 0x61);
    for (int k = 0; k < n; ++k) clients_[i]->SendStamped(body.data(), kBody, StampClock());
    Bytes wire = peers_[i]->Receive(kFrame * static_cast<size_t>(n));
    ASSERT_EQ(wire.size(), kFrame * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      // Frame k is the bytes from kFrame * k up to kFrame * (k + 1). Appending may move the stored
      // frames, so a reference from Sent() holds only until this client's next Send().
      sent_[i].emplace_back(wire.begin() + static_cast<long>(kFrame * k),
                            wire.begin() + static_cast<long>(kFrame * (k + 1)));
    }
  }
  // The k-th frame client `i` has sent (over all its connections).
  const Bytes& Sent(uint32_t i, size_t k) const { return sent_[i][k]; }
  Peer& PeerOf(uint32_t i) { return *peers_[i]; }
  TClient& Client(uint32_t i) { return *clients_[i]; }

  // Connects and accepts one client at a time, which keeps peer i on client i's connection. The
  // frames sent earlier stay in sent_, so indices run on across connections.
  void Reconnect(uint32_t i) {
    clients_[i]->Disconnect();
    clients_[i]->Connect("127.0.0.1", server_.Port());
    peers_.resize(2);
    peers_[i] = std::make_unique<Peer>(server_.Accept());
  }

 private:
  LoopbackServer server_;
  std::vector<std::unique_ptr<TClient>> clients_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<Bytes> sent_[2];
};

TEST(EchoAccounting, EveryScriptedAnswerAgainstRealClients) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> script;
    Expect client0, client1;
  };
  const Row rows[] = {
      {"in order",
       [](Scene& s) {
         s.Send(0, 5);
         for (size_t k = 0; k < 5; ++k) s.PeerOf(0).Send(s.Sent(0, k));
       },
       {.matched = 5}, {}},
      {"one dropped",
       [](Scene& s) {
         s.Send(0, 5);
         // Echo 3 after echo 1 shows the gap, so record 2 counts as lost, not as unanswered.
         for (size_t k : {0, 1, 3, 4}) s.PeerOf(0).Send(s.Sent(0, k));
       },
       {.matched = 4, .lost = 1}, {}},
      {"one repeated",
       [](Scene& s) {
         s.Send(0, 3);
         for (size_t k : {0, 1, 1, 2}) s.PeerOf(0).Send(s.Sent(0, k));
       },
       {.matched = 3, .duplicated = 1}, {}},
      {"two swapped",
       [](Scene& s) {
         s.Send(0, 3);
         // Echo 0 comes after echo 1, so it counts as reordered and neither as matched nor as
         // lost.
         for (size_t k : {1, 0, 2}) s.PeerOf(0).Send(s.Sent(0, k));
       },
       {.matched = 2, .reordered = 1}, {}},
      {"one echoed to the other client",
       [](Scene& s) {
         s.Send(0, 2);
         s.Send(1, 2);
         s.PeerOf(1).Send(s.Sent(0, 0));  // client 0's first record reaches client 1
         s.PeerOf(0).Send(s.Sent(0, 1));
         s.PeerOf(1).Send(s.Sent(1, 0) + s.Sent(1, 1));
       },
       {.matched = 1, .lost = 1}, {.matched = 2, .misrouted = 1}},
      {"an earlier connection's after a reconnect",
       [](Scene& s) {
         s.Send(0, 2);  // never answered on its own connection
         s.Reconnect(0);
         s.Send(0, 1);
         // Index 2 is the new connection's first record. The stale echo of record 0 does not
         // settle it: both records of the old connection remain unanswered.
         s.PeerOf(0).Send(s.Sent(0, 0) + s.Sent(0, 2));
       },
       {.matched = 1, .stale = 1, .unanswered = 2}, {}},
      {"the server's own records",
       [](Scene& s) { s.PeerOf(0).Send(Frame(GoodRecord(kBody)) + Frame(GoodRecord(10))); },
       {.unstamped = 2}, {}},
      {"echoes one byte per segment",
       [](Scene& s) {
         s.Send(0, 3);
         s.PeerOf(0).SendBytewise(s.Sent(0, 0) + s.Sent(0, 1) + s.Sent(0, 2));
       },
       {.matched = 3}, {}},
      {"unanswered when the client disconnects",
       [](Scene& s) {
         // No later echo reveals a gap here, so records 1 and 2 are unanswered rather than lost.
         s.Send(0, 3);
         s.PeerOf(0).Send(s.Sent(0, 0));
       },
       {.matched = 1, .unanswered = 2}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the scene, so it outlives the clients and covers their connects.
    LogCapture log;
    Scene scene;
    row.script(scene);
    for (uint32_t i = 0; i < 2; ++i) {
      const Expect& want = i == 0 ? row.client0 : row.client1;
      TClient& c = scene.Client(i);
      // Lost and unanswered are left out because no record arrives for them: the dropped row waits
      // for 4 records, not 5.
      const uint64_t records =
          want.matched + want.duplicated + want.reordered + want.misrouted + want.stale + want.unstamped;
      EXPECT_TRUE(WaitFor([&] { return c.Stats().counters.records.Get() == records; })) << "client " << i;
      c.Disconnect();
      ClientTotals got = c.Totals();
      EXPECT_EQ(got.matched, want.matched) << "client " << i;
      EXPECT_EQ(got.lost, want.lost) << "client " << i;
      EXPECT_EQ(got.duplicated, want.duplicated) << "client " << i;
      EXPECT_EQ(got.reordered, want.reordered) << "client " << i;
      EXPECT_EQ(got.misrouted, want.misrouted) << "client " << i;
      EXPECT_EQ(got.stale, want.stale) << "client " << i;
      EXPECT_EQ(got.unstamped, want.unstamped) << "client " << i;
      EXPECT_EQ(got.unanswered, want.unanswered) << "client " << i;
      EXPECT_EQ(got.inFlight, 0u) << "client " << i;
      // Duplicated, stale, misrouted and unstamped records add no latency sample; a reordered echo
      // does.
      EXPECT_EQ(c.Stats().latency.Count(), want.matched + want.reordered) << "client " << i;
    }
    std::array<uint32_t, MisrouteLog::kKept> senders{};
    if (row.client1.misrouted > 0) {
      ASSERT_EQ(scene.Client(1).Stats().misroutes.Read(&senders), 1);
      EXPECT_EQ(senders[0], 0u) << "client 1 got client 0's record";
    }
    EXPECT_EQ(log.Text().find("TClient::Execute"), std::string::npos) << "no fault line";
  }
}

// An unanswered record is only a verdict once the connection ends: with 4 sent and 1 echoed, 3 are
// in flight while it is open, and the same 3 become unanswered on disconnect.
TEST(EchoAccounting, RecordsInFlightAreNotYetUnanswered) {
  LoopbackServer server;
  TClient client(0);
  client.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  std::vector<uint8_t> body(kBody, 0x61);
  for (int k = 0; k < 4; ++k) client.SendStamped(body.data(), kBody, StampClock());
  Bytes wire = peer.Receive(kFrame * 4);
  peer.Send(Bytes(wire.begin(), wire.begin() + kFrame));
  ASSERT_TRUE(WaitFor([&] { return client.Stats().counters.matched.Get() == 1; }));
  ClientTotals open = client.Totals();
  EXPECT_EQ(open.inFlight, 3u);
  EXPECT_EQ(open.unanswered, 0u);
  LogCapture quiet;
  client.Disconnect();
  ClientTotals closed = client.Totals();
  EXPECT_EQ(closed.inFlight, 0u);
  EXPECT_EQ(closed.unanswered, 3u);
}

}  // namespace
