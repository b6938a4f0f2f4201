// The socket pack's connection on its own: buffered frame reads, closes from
// another thread, memory bounded by what arrives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "Loopback.h"
#include "indy/IdTCPClient.h"

namespace {

using namespace std::chrono_literals;

// Puts TIdTCPClient on one end of a loopback connection and a raw peer on the other, so a test
// decides exactly which bytes arrive and when the connection ends. Most tests connect, accept the
// peer, let it send frames (a four-byte count, high byte first, then the payload), and check what
// ReadStream leaves in the memory stream or which exception ends it. The stream is cleared between
// reads so that it holds one frame at a time. Other tests cover writing, connect time-outs, the
// memory stream's storage and ToAnsi.
Bytes Payload(const TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

// Runs one ReadStream on another thread; the future yields the exception's
// message, or "" for a frame read whole.
std::future<std::string> ReadAsync(TIdTCPClient& c, TMemoryStream& into) {
  // Both references are captured, so the client and the stream must outlive the future. The async
  // policy starts the read at once; a deferred one would not run until get().
  return std::async(std::launch::async, [&c, &into]() -> std::string {
    try {
      c.IOHandler->ReadStream(&into, -1);
      return "";
    } catch (const Exception& e) {
      return e.Message;
    }
  });
}

TEST(Connection, FramesArrivingTogetherAreReadOneByOneAndThePeersCloseComesLast) {
  LoopbackServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  // Everything, the close included, is sent before the first read, so the reads must hand out
  // three buffered frames before the close is reported.
  peer.Send(Cat({Frame({1, 2, 3}), Frame({}), Frame(Bytes(5000, 9))}));
  peer.Close();

  TMemoryStream s;
  c.IOHandler->ReadStream(&s, -1);
  EXPECT_EQ(Payload(s), (Bytes{1, 2, 3}));
  // Two frames are still unread, so the peer's close must not show yet.
  EXPECT_TRUE(c.Connected());
  for (Bytes want : {Bytes{}, Bytes(5000, 9)}) {
    s.Clear();
    c.IOHandler->ReadStream(&s, -1);
    EXPECT_EQ(Payload(s), want);
  }
  s.Clear();
  EXPECT_THROW(c.IOHandler->ReadStream(&s, -1), EIdConnClosedGracefully);
  EXPECT_FALSE(c.Connected());
}

TEST(Connection, ACloseFromAnotherThreadEndsAWaitingReadAndNothingCrossesToTheNextConnection) {
  LoopbackServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  Peer first = server.Accept();
  first.Send(Cat({Bytes{0, 0, 0, 8}, Bytes(4, 0xAA)}));  // half a frame

  TMemoryStream s;
  auto read = ReadAsync(c, s);
  // Four of the eight announced bytes are missing, so a read that is ready here has returned a
  // partial frame or failed.
  ASSERT_EQ(read.wait_for(50ms), std::future_status::timeout) << "the read must wait";
  c.Disconnect();
  c.IOHandler->InputBuffer->Clear();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), "Disconnected.");
  EXPECT_FALSE(c.Connected());
  EXPECT_THROW(c.IOHandler->ReadStream(&s, -1), EIdClosedSocket);

  first.Send(Bytes(4, 0xAA));  // the old peer's remainder must never be read
  c.Connect("127.0.0.1", server.Port());
  Peer second = server.Accept();
  second.Send(Frame({7, 7}));
  // The aborted read may have left part of its half frame in the stream.
  s.Clear();
  c.IOHandler->ReadStream(&s, -1);
  EXPECT_EQ(Payload(s), (Bytes{7, 7}));
}

TEST(Connection, ReadThreadsLateCloseLeavesANewerConnectionAlone) {
  LoopbackServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  Peer first = server.Accept();
  first.Close();
  TMemoryStream s;
  EXPECT_THROW(c.IOHandler->ReadStream(&s, -1), EIdConnClosedGracefully);
  // Taken before the reconnect, because it must name the connection whose read failed, not the one
  // that replaces it.
  const uint64_t failed = c.IOHandler->LastReadConnection();

  // The UI thread closes and reconnects before the read thread recovers.
  c.Disconnect();
  c.Connect("127.0.0.1", server.Port());
  Peer second = server.Accept();
  second.Send(Frame({5}));
  std::this_thread::sleep_for(20ms);  // the frame waits in the input buffer

  c.DisconnectConnection(failed);  // the read thread's recovery, late
  EXPECT_TRUE(c.Connected());
  s.Clear();
  c.IOHandler->ReadStream(&s, -1);
  EXPECT_EQ(Payload(s), Bytes{5});
  // The read above came from the second connection, so this id is now the current one and the same
  // call does close it.
  c.DisconnectConnection(c.IOHandler->LastReadConnection());
  EXPECT_FALSE(c.Connected());
}

TEST(Connection, AHugeDeclaredCountCostsOnlyTheBytesThatArrive) {
  LoopbackServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  peer.Send(Cat({Bytes{0x00, 0xFF, 0xFF, 0xFF}, Bytes(10, 1)}));  // 16 MiB - 1, the largest allowed
  peer.Close();
  TMemoryStream s;
  EXPECT_THROW(c.IOHandler->ReadStream(&s, -1), EIdConnClosedGracefully);
  // The ten bytes that came before the close stay in the stream even though the read failed.
  EXPECT_EQ(s.Size(), 10);
  // Shows that storage grows with arriving bytes: reserving the declared 16,777,215 up front would
  // far exceed 256.
  EXPECT_LE(s.Capacity(), 256);
}

TEST(Connection, ACountAboveTheLimitIsRefusedBeforeItsBytesAreStored) {
  LoopbackServer server;
  TIdTCPClient c;
  c.IOHandler->SetMaxByteCount(100);
  c.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  // The first frame sits exactly on the limit of 100, the second announces 101, one byte over.
  peer.Send(Cat({Frame(Bytes(100, 1)), Bytes{0, 0, 0, 101}, Bytes(101, 2)}));
  TMemoryStream s;
  c.IOHandler->ReadStream(&s, -1);
  EXPECT_EQ(s.Size(), 100) << "the limit itself is allowed";
  s.Clear();
  try {
    c.IOHandler->ReadStream(&s, -1);
    ADD_FAILURE() << "a count above the limit was read";
  } catch (const EIdFrameTooLarge& e) {
    EXPECT_EQ(e.Message, "Frame byte count 101 exceeds the limit of 100.");
  }
  // The refusal rests on the count alone, so none of the 101 bytes that follow it reach the
  // stream.
  EXPECT_EQ(s.Size(), 0);
}

TEST(MemoryStream, LargeStorageIsGivenBackByTrim) {
  TMemoryStream s;
  std::vector<uint8_t> block(1 << 20, 7);
  for (int i = 0; i < 8; ++i) s.Write(block.data(), static_cast<int64_t>(block.size()));
  EXPECT_EQ(s.Size(), 8 << 20);
  EXPECT_EQ(s.Memory()[(8 << 20) - 1], 7);
  s.Trim(64 * 1024);
  EXPECT_GE(s.Capacity(), 8 << 20) << "a stream that holds bytes keeps them";
  s.Clear();
  // Now empty, with more than 64 KiB of storage, the stream gives it all back; the write below
  // shows it can still grow again.
  s.Trim(64 * 1024);
  EXPECT_EQ(s.Capacity(), 0);
  s.Write("ab", 2);
  EXPECT_EQ(s.Size(), 2);
}

TEST(Connection, ReadingFramesOfSettledSizeReusesTheStreamsStorage) {
  LoopbackServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  Bytes wire;
  // Payload sizes run from 1000 to 1999 twice, so frame 999 is the largest and frames 1000 to 1999
  // need no more room.
  for (int i = 0; i < 2000; ++i) {
    Bytes frame = Frame(Bytes(1000 + i % 1000, 3));
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  // About 3 MB goes out, more than socket buffers may hold, so sending needs its own thread while
  // this one reads.
  std::thread writer([&] { peer.Send(wire); });
  TMemoryStream s;
  const uint8_t* storage = nullptr;
  for (int i = 0; i < 2000; ++i) {
    s.Clear();
    c.IOHandler->ReadStream(&s, -1);
    ASSERT_EQ(s.Size(), 1000 + i % 1000);
    if (i == 999) storage = s.Memory();  // the largest frame has been seen
    if (i > 999) {
      ASSERT_EQ(s.Memory(), storage) << "frame " << i << " reallocated";
    }
  }
  writer.join();
}

// A server whose accept queue is full drops the connect's SYN: the connect
// ends at its time-out, closed, and the connection can connect later.
TEST(Connection, AConnectThatCannotCompleteEndsAtItsTimeOut) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(0, &port);
  listen(listener, 0);  // room for one connection that is never accepted
  TIdTCPClient first, second;
  first.Connect("127.0.0.1", port);
  second.SetConnectTimeout(200);
  EXPECT_THROW(second.Connect("127.0.0.1", port), EIdConnectTimeout);
  EXPECT_FALSE(second.Connected());
  // Accepting the first connection frees its place in the queue, so the second client's next
  // attempt can complete.
  close(accept(listener, nullptr, nullptr));
  second.SetConnectTimeout(5000);
  EXPECT_NO_THROW(second.Connect("127.0.0.1", port));
  EXPECT_TRUE(second.Connected());
  close(listener);
}

TEST(Connection, WriteSendsCountAndPayloadAndFailsOnceClosed) {
  LoopbackServer server;
  TIdTCPClient c;
  TMemoryStream s;
  s.Write("abc", 3);
  EXPECT_THROW(c.IOHandler->Write(&s, 0, true), EIdClosedSocket);
  c.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  c.IOHandler->Write(&s, 0, true);
  EXPECT_EQ(peer.Receive(7), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
  peer.Reset();
  // Gives the reset time to reach the client's socket.
  std::this_thread::sleep_for(20ms);
  auto writeThrice = [&] {
    // Repeated because a write can still succeed if the reset has not been noticed yet; the first
    // failure ends the loop.
    for (int i = 0; i < 3; ++i) c.IOHandler->Write(&s, 0, true);
  };
  EXPECT_THROW(writeThrice(), EIdSocketError);
}

TEST(MemoryStream, ReadWriteAndPosition) {
  TMemoryStream s;
  EXPECT_EQ(s.Write("hello", 5), 5);
  s.SetPosition(1);
  // Zero-filled, so the four characters read below are already terminated as a string.
  char out[8] = {};
  // A negative count reads nothing and leaves the position alone.
  EXPECT_EQ(s.Read(out, -3), 0);
  EXPECT_EQ(s.Position(), 1);
  // Eight are asked for, but only four remain after position 1.
  EXPECT_EQ(s.Read(out, 8), 4);
  EXPECT_EQ(std::string(out), "ello");
  EXPECT_EQ(s.Read(out, 1), 0);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(ToAnsi, ConvertsToCodePage949AndSubstitutes) {
  EXPECT_EQ(ToAnsi("Disconnected."), "Disconnected.");
  EXPECT_EQ(ToAnsi("접속"), "\xc1\xa2\xbc\xd3");
  // The emoji's four UTF-8 bytes become a single question mark, not four.
  EXPECT_EQ(ToAnsi("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji has no CP949 form
  EXPECT_EQ(ToAnsi("a\xFFz"), "a?z");              // not UTF-8
  EXPECT_EQ(ToAnsi(""), "");
}

}  // namespace
