// frameload-cli's engine: its frame reader and send schedule on plain
// values, then the engine itself against servers that misbehave at the
// socket: one that stops reading and one that never accepts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "CoarseHistogram.h"
#include "Connection.h"
#include "ConnectionLife.h"
#include "Engine.h"
#include "EventLoop.h"
#include "Stamp.h"
#include "FrameReader.h"
#include "LoadProfile.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "ReferenceServer.h"
#include "RecordCodec.h"
#include "ScenarioFile.h"
#include "Schedule.h"
#include "Wait.h"
#include "WireFormat.h"

namespace {

using namespace std::chrono_literals;

// The loops this kernel has: epoll, and the ring where it offers it.
std::vector<IoKind> Loops() {
  std::vector<IoKind> kinds{IoKind::Epoll};
  if (UringAvailable()) kinds.push_back(IoKind::Uring);
  return kinds;
}

std::vector<uint8_t> Frame(int32_t count, size_t payload, uint8_t fill) {
  std::vector<uint8_t> f = {uint8_t(uint32_t(count) >> 24), uint8_t(uint32_t(count) >> 16), uint8_t(uint32_t(count) >> 8),
                            uint8_t(count)};
  f.insert(f.end(), payload, fill);
  return f;
}

// Feeds `stream` in pieces of `piece` bytes; the payloads it handed on,
// and the failure, if any.
std::pair<std::vector<std::vector<uint8_t>>, std::string> Read(const std::vector<uint8_t>& stream, size_t piece,
                                                               int32_t limit = 1 << 20) {
  FrameReader reader(limit);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t p = 0; p < stream.size(); p += piece) {
    const auto bytes = std::span<const uint8_t>(stream).subspan(p, std::min(piece, stream.size() - p));
    auto failure = reader.Feed(bytes, [&](std::span<const uint8_t> payload) {
      frames.emplace_back(payload.begin(), payload.end());
      return true;
    });
    if (failure) return {frames, *failure};
  }
  return {frames, ""};
}

TEST(FrameReader, FramesComeOutTheSameWhateverPiecesTheBytesArriveIn) {
  std::vector<uint8_t> stream;
  for (auto [count, fill] : {std::pair{0, 0}, {5, 1}, {3000, 2}, {1, 3}, {70000, 4}}) {
    auto f = Frame(count, static_cast<size_t>(count), static_cast<uint8_t>(fill));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const auto [whole, none] = Read(stream, stream.size());
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[2], std::vector<uint8_t>(3000, 2));
  EXPECT_EQ(none, "");
  for (size_t piece : {1, 3, 4, 5, 4096}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(Read(stream, piece).first, whole);
  }
}

TEST(FrameReader, ABadCountEndsTheStreamWithTheConnectionsWordsAfterTheFramesBeforeIt) {
  struct Case {
    int32_t count;
    const char* says;
  } cases[] = {{-5, "Invalid frame byte count -5."}, {2000, "Frame byte count 2000 exceeds the limit of 1000."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<uint8_t> stream = Frame(2, 2, 9);
    auto bad = Frame(c.count, 0, 0);
    stream.insert(stream.end(), bad.begin(), bad.end());
    for (size_t piece : {1, 100}) {
      const auto [frames, failure] = Read(stream, piece, 1000);
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(failure, c.says);
    }
  }
}

TEST(FrameReader, HoldsOnlyTheBytesThatHaveArrived) {
  FrameReader reader(16 << 20);
  auto start = Frame(16 << 20, 100, 7);  // declares 16 MiB, sends 100 bytes
  EXPECT_FALSE(reader.Feed(start, [](auto) { return true; }));
  EXPECT_EQ(reader.Held(), 100u);
  EXPECT_LT(reader.Held(), 4096u);
  reader.Reset();
  EXPECT_EQ(reader.Held(), 0u);
}

// Feeds `stream` in pieces to a reader of `format`: the frames handed on
// and the failure, if any.
std::pair<std::vector<std::vector<uint8_t>>, std::string> ReadAs(const FrameFormat& format, const std::vector<uint8_t>& stream,
                                                                 size_t piece, int32_t limit = 1 << 20) {
  FrameReader reader(limit, format);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t p = 0; p < stream.size(); p += piece) {
    const auto bytes = std::span<const uint8_t>(stream).subspan(p, std::min(piece, stream.size() - p));
    auto failure = reader.Feed(bytes, [&](std::span<const uint8_t> frame) {
      frames.emplace_back(frame.begin(), frame.end());
      return true;
    });
    if (failure) return {frames, *failure};
  }
  return {frames, ""};
}

// Declared headers: the length anywhere in the first bytes, of any width
// or 7 bits a byte, counting what follows it, what follows the header or
// the whole frame. Whole frames come out, header included, however the
// bytes arrive.
TEST(FrameReader, ADeclaredLengthCutsWholeFramesWhereverItLies) {
  using Counts = FrameFormat::Counts;
  const auto format = [](int at, int bytes, bool big, Counts counts, int after = 0, int64_t adjust = 0) {
    FrameFormat f;
    f.lengthAt = at;
    f.lengthBytes = bytes;
    f.bigEndian = big;
    f.signedLength = false;
    f.counts = counts;
    f.headerAfterLength = after;
    f.adjust = adjust;
    f.handsHeader = true;
    return f;
  };
  struct Case {
    const char* name;
    FrameFormat format;
    std::vector<std::vector<uint8_t>> frames;
  };
  const Case cases[] = {
      // A 24-byte header, the length at byte 8 counting what follows the header.
      {"after the header", format(8, 4, true, Counts::AfterHeader, 12),
       {{0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb},
        std::vector<uint8_t>(24, 0)}},
      // A type byte, then 7 bits a byte: 0 bytes, 1 and 200 (two length bytes).
      {"a variable length", format(1, 0, true, Counts::AfterLength),
       {{0xd0, 0x00}, {0x30, 0x01, 0x55}, [] {
          std::vector<uint8_t> f{0x30, 0xc8, 0x01};
          f.resize(3 + 200, 0x77);
          return f;
        }()}},
      // A little-endian 3-byte length: the whole frame is 2 bytes more than it says.
      {"the whole frame, adjusted", format(1, 3, false, Counts::Frame, 0, -2),
       {{0x09, 0x05, 0, 0, 0xee, 0xee, 0xee}, {0x09, 0x03, 0, 0, 0xee}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream;
    for (const auto& f : c.frames) stream.insert(stream.end(), f.begin(), f.end());
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
      SCOPED_TRACE(piece);
      const auto [frames, failure] = ReadAs(c.format, stream, piece);
      EXPECT_EQ(failure, "");
      EXPECT_EQ(frames, c.frames);
    }
  }
  // A length too long, one below the header it lies in, and one over the
  // limit end the stream after the frames before them.
  struct Bad {
    FrameFormat format;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  const Bad bad[] = {
      {format(1, 0, true, Counts::AfterLength), {0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, "Frame length field longer than 4 bytes."},
      {format(0, 1, true, Counts::Frame), {0x00}, "Invalid frame byte count -1."},
      {format(1, 0, true, Counts::AfterLength), {0x30, 0xff, 0xff, 0x7f}, "Frame byte count 2097155 exceeds the limit of 1048576."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.says);
    std::vector<uint8_t> stream{0xd0, 0x00};
    if (b.format.lengthBytes == 1) stream = {0x02, 0x55};
    stream.insert(stream.end(), b.bytes.begin(), b.bytes.end());
    for (size_t piece : {size_t{1}, size_t{64}}) {
      const auto [frames, failure] = ReadAs(b.format, stream, piece);
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(failure, b.says);
    }
  }
  // A length that says much holds only what has come.
  FrameReader reader(32 << 20, format(1, 0, true, Counts::AfterLength));
  const std::vector<uint8_t> start{0x30, 0xff, 0xff, 0xff, 0x07, 1, 2, 3};
  EXPECT_FALSE(reader.Feed(start, [](auto) { return true; }));
  EXPECT_EQ(reader.Held(), start.size());
}

// A connection's first frame framed apart (a greeting of its own header),
// the rest by the wire's; a new connection starts with the first again.
TEST(FrameReader, TheFirstFrameOfAConnectionByItsOwnFormat) {
  FrameFormat first;  // 4 bytes counting the whole frame
  first.signedLength = false;
  first.counts = FrameFormat::Counts::Frame;
  first.handsHeader = true;
  FrameFormat rest = first;  // a type byte, then 4 bytes counting themselves and what follows
  rest.lengthAt = 1;
  rest.counts = FrameFormat::Counts::AfterLength;
  rest.adjust = 4;
  const std::vector<uint8_t> stream{0, 0, 0, 6, 'h', 'i', 'Z', 0, 0, 0, 5, 'I', 'C', 0, 0, 0, 4};
  const std::vector<std::vector<uint8_t>> frames{{0, 0, 0, 6, 'h', 'i'}, {'Z', 0, 0, 0, 5, 'I'}, {'C', 0, 0, 0, 4}};
  for (size_t piece : {1, 3, 64}) {
    SCOPED_TRACE(piece);
    FrameReader reader(1 << 20, rest, first);
    for (int connection = 0; connection < 2; ++connection) {
      std::vector<std::vector<uint8_t>> got;
      for (size_t p = 0; p < stream.size(); p += piece) {
        const auto bytes = std::span<const uint8_t>(stream).subspan(p, std::min(piece, stream.size() - p));
        EXPECT_FALSE(reader.Feed(bytes, [&](std::span<const uint8_t> f) {
          got.emplace_back(f.begin(), f.end());
          return true;
        }));
      }
      EXPECT_EQ(got, frames);
      reader.Reset();
    }
  }
}

// A scenario's header tells the reader where its length lies: after a
// magic byte and a byte of two bit fields, 7 bits a byte; and frameload's
// own count, as before.
TEST(FrameReader, AScenariosWireSaysWhereTheLengthLies) {
  std::string error;
  const auto declared = scenario::ParseScenario(R"(wire:
  header:
    - {name: magic, type: u1, value: 0x5a}
    - {name: kind, type: b4, role: type}
    - {name: flags, type: b4}
    - {name: len, type: varint, most_bytes: 4, role: length}
    - {name: id, type: u2be}
types: {t: {code: 1}}
loop: [{step: a, send: t}]
)", "t.yaml", "", &error);
  ASSERT_TRUE(declared) << error;
  const FrameFormat f = FrameFormatOf(declared->wire);
  EXPECT_EQ(f.lengthAt, 2);
  EXPECT_EQ(f.lengthBytes, 0);
  EXPECT_TRUE(f.handsHeader);
  const std::vector<uint8_t> frame{0x5a, 0x10, 0x03, 0x00, 0x07, 0xff};
  EXPECT_EQ(ReadAs(f, frame, 1).first, std::vector<std::vector<uint8_t>>{frame});

  const auto own = scenario::ParseScenario("wire: {length: {bytes: 2, order: little}}\ntypes: {t: {code: 1}}\n"
                                           "loop: [{step: a, send: t}]\n", "t.yaml", "", &error);
  ASSERT_TRUE(own) << error;
  const FrameFormat count = FrameFormatOf(own->wire);
  EXPECT_EQ(count.lengthBytes, 2);
  EXPECT_FALSE(count.bigEndian);
  EXPECT_FALSE(count.handsHeader);
  EXPECT_EQ(ReadAs(count, {0x01, 0x00, 0x42}, 1).first, std::vector<std::vector<uint8_t>>{{0x42}});
}

// Frames frameload composes are the frames the reader cuts back out, for
// each way a header may place and count its length.
TEST(FrameReader, ComposedFramesAreCutBackOutWhateverTheLengthCounts) {
  const char* const headers[] = {
      "[{name: t, type: u1, role: type}, {name: len, type: varint, role: length, most_bytes: 4}]",
      "[{name: t, type: u1, role: type}, {name: len, type: varint, role: length, counts: frame, adjust: 2}]",
      "[{name: magic, type: u2be, value: 7}, {name: len, type: u3le, role: length, counts: after_header},"
      " {name: t, type: u1, role: type}, {name: id, type: u4be}]",
      "[{name: t, type: u1, role: type}, {name: len, type: u4be, role: length, adjust: 4}]",
      "[{name: len, type: u2le, role: length, counts: frame}, {name: t, type: b4, role: type}, {name: f, type: b4}]",
  };
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    std::string error;
    const auto s = scenario::ParseScenario(std::string("wire: {header: ") + header + "}\n"
                                           "types: {t: {code: 1, fields: [{name: body, type: bytes, size: rest}]}}\n"
                                           "loop: [{step: a, send: t}]\n", "t.yaml", "", &error);
    ASSERT_TRUE(s) << error;
    const scenario::RecordType& t = s->types[0];
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t size : {0, 1, 127, 128, 300, 20000}) {
      std::vector<uint8_t> frame;
      const std::vector<uint8_t> body(size, static_cast<uint8_t>(size));
      scenario::ComposeFrame(s->wire, t, frame, [&](scenario::Encoder& e) {
        for (size_t i = 0; i < t.header; ++i) {
          const scenario::Field& f = t.fields[i];
          e.PutUnsigned(f, f.role == scenario::Role::Type ? t.code : f.sendValue);
        }
        e.PutBytes(t.fields[t.header], body);
      });
      ASSERT_FALSE(frame.empty());
      frames.push_back(frame);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
      const auto [got, failure] = ReadAs(FrameFormatOf(s->wire), stream, piece);
      EXPECT_EQ(failure, "") << piece;
      EXPECT_EQ(got, frames) << piece;
    }
  }
}

// A transport that moves at most `piece` bytes a call over the real socket,
// says every read came at `kArrived`, and keeps what it was told.
class PieceTransport final : public Transport {
 public:
  static constexpr int64_t kArrived = 42;
  explicit PieceTransport(size_t piece, std::vector<std::string>* said) : piece_(piece), said_(said) {}
  void Opened(int fd) override { said_->push_back("opened " + std::to_string(fd)); }
  void Closed() override { said_->push_back("closed"); }
  Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) override {
    Io io;
    io.bytes = recv(fd, into.data(), std::min(piece_, into.size()), 0);
    if (io.bytes < 0) io.error = errno;
    *arrived = kArrived;
    return io;
  }
  Io WriteSome(int fd, std::span<const uint8_t> bytes) override {
    Io io;
    io.bytes = send(fd, bytes.data(), std::min(piece_, bytes.size()), MSG_NOSIGNAL);
    if (io.bytes < 0) io.error = errno;
    io.wants = Wants::Writable;
    return io;
  }

 private:
  size_t piece_;
  std::vector<std::string>* said_;
};

// A connection's bytes go through its transport both ways: a frame it
// writes in pieces arrives whole (the rest queued, then flushed), and the
// frames it reads in pieces come out whole with the transport's time.
TEST(Connection, ItsBytesGoThroughItsTransport) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const int peer = pair[1];
  const auto loop = EventLoop::Make(DefaultIo());
  loop->BindToThisThread();
  Connection c(*loop, 0, 1 << 20);
  std::vector<std::string> said;
  c.SetTransport(std::make_unique<PieceTransport>(5, &said));
  c.TakeConnecting(UniqueFd(pair[0]));
  c.Established(false);
  const std::vector<uint8_t> out = Frame(12, 12, 0xab);
  int error = 0;
  ASSERT_EQ(c.Ready(out.size(), &error), Connection::Write::Done);
  ASSERT_EQ(c.Send(out, &error), Connection::Write::Done);  // 5 bytes written, 11 queued
  ASSERT_TRUE(c.Flush(&error));  // the rest, 5 bytes a call
  std::vector<uint8_t> got(64);
  ASSERT_EQ(recv(peer, got.data(), got.size(), 0), static_cast<ssize_t>(out.size()));
  got.resize(out.size());
  EXPECT_EQ(got, out);

  std::vector<uint8_t> in = Frame(3, 3, 1);
  const std::vector<uint8_t> second = Frame(7, 7, 2);
  in.insert(in.end(), second.begin(), second.end());
  ASSERT_EQ(send(peer, in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
  std::vector<uint8_t> buffer(4096);
  std::vector<std::pair<size_t, int64_t>> frames;  // payload size, arrival
  std::string words;
  // A short read is all there is for now, as the socket says again when
  // more has come (level-triggered): one call a piece here.
  for (int turn = 0; turn < 20 && frames.size() < 2; ++turn) {
    const Connection::Read read = c.Receive(buffer, [&](std::span<const uint8_t> payload, int64_t arrived) {
      frames.emplace_back(payload.size(), arrived);
      return true;
    }, &error, &words);
    ASSERT_EQ(read, Connection::Read::Drained);
  }
  EXPECT_EQ(frames, (std::vector<std::pair<size_t, int64_t>>{{3, PieceTransport::kArrived}, {7, PieceTransport::kArrived}}));
  c.Close();
  close(peer);
  EXPECT_EQ(said, (std::vector<std::string>{"opened " + std::to_string(pair[0]), "closed"}));
}

// A transport in the way TLS is one: it takes everything the socket has
// into its own store and gives it out a piece at a time, saying it holds
// more; its first read waits for the socket to be writable (a handshake
// message to send first).
class HoldingTransport final : public Transport {
 public:
  explicit HoldingTransport(size_t piece) : piece_(piece) {}
  void Opened(int) override {}
  Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) override {
    *arrived = 0;
    if (!waited_) {
      waited_ = true;
      return {-1, EAGAIN, Wants::Writable};
    }
    uint8_t chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) store_.insert(store_.end(), chunk, chunk + n);
    if (store_.empty()) return {-1, EAGAIN, Wants::Readable};
    const size_t n = std::min({piece_, into.size(), store_.size()});
    std::copy_n(store_.begin(), n, into.begin());
    store_.erase(store_.begin(), store_.begin() + static_cast<std::ptrdiff_t>(n));
    return {static_cast<ssize_t>(n)};
  }
  Io WriteSome(int fd, std::span<const uint8_t> bytes) override {
    return {send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0, Wants::Writable};
  }
  bool Holding() const override { return !store_.empty(); }

 private:
  const size_t piece_;
  bool waited_ = false;
  std::vector<uint8_t> store_;
};

// What a transport holds is read in the same turn, not left for a socket
// that will say nothing more; a read that waits for the socket to be
// writable says so until a read goes through.
TEST(Connection, ReadsWhatItsTransportHolds) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const auto loop = EventLoop::Make(DefaultIo());
  loop->BindToThisThread();
  Connection c(*loop, 0, 1 << 20);
  c.SetTransport(std::make_unique<HoldingTransport>(Frame(12, 12, 0).size()));  // a frame a read
  c.TakeConnecting(UniqueFd(pair[0]));
  c.Established(false);
  std::vector<uint8_t> in;
  for (int k = 1; k <= 3; ++k) {
    const std::vector<uint8_t> f = Frame(12, 12, static_cast<uint8_t>(k));
    in.insert(in.end(), f.begin(), f.end());
  }
  ASSERT_EQ(send(pair[1], in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
  std::vector<uint8_t> buffer(4096);
  int frames = 0, error = 0;
  std::string words;
  auto count = [&](std::span<const uint8_t>, int64_t) { return ++frames > 0; };
  EXPECT_EQ(c.Receive(buffer, count, &error, &words), Connection::Read::Drained);
  EXPECT_TRUE(c.ReadWaitsForWritable());
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(c.Receive(buffer, count, &error, &words), Connection::Read::Drained);
  EXPECT_FALSE(c.ReadWaitsForWritable());
  EXPECT_EQ(frames, 3) << "every frame it held, in one turn";
  EXPECT_FALSE(c.Holding());
  c.Close();
  close(pair[1]);
}

// What a connection's life asked its hands to do, in order, as words. A
// connect begins at once, as the connector begins one it has room for,
// unless `attemptAtOnce` is off.
class RecordingHands final : public ConnectionLife::Hands {
 public:
  void Connect(uint32_t slot, uint64_t at) override {
    said.push_back("connect " + std::to_string(slot) + " at " + std::to_string(at));
    if (life && attemptAtOnce) life->Attempting(slot, at);
  }
  void Disconnect(uint32_t slot) override {
    said.push_back("disconnect " + std::to_string(slot));
    if (life) life->Closed(slot);
  }
  void Close(uint32_t slot) override {
    said.push_back("close " + std::to_string(slot));
    if (life) life->Closed(slot);
  }
  uint64_t InFlight(uint32_t slot) const override { return inFlight[slot]; }
  void Reconnecting(uint32_t slot, ConnectionLife::Cause cause) override {
    said.push_back("again " + std::to_string(slot) + " cause " + std::to_string(static_cast<int>(cause)));
  }
  void Away(uint32_t slot, uint64_t ns) override { away[slot] += ns; }
  bool Abandoned() const override { return false; }

  ConnectionLife* life = nullptr;
  bool attemptAtOnce = true;
  std::vector<std::string> said;
  uint64_t inFlight[2] = {0, 0};
  uint64_t away[2] = {0, 0};
};

constexpr uint64_t kMs = 1'000'000;

// Two clients' lives on a schedule of a constant count, spread at 70 ms.
struct LifeOfTwo {
  explicit LifeOfTwo(const EngineSettings& s)
      : settings(s), schedule(profile, Pattern::Spread, true, 1), life(settings, schedule, {0, 1}, 7, hands) {
    schedule.Add(0);
    schedule.Add(1);
    hands.life = &life;
  }
  const EngineSettings settings;
  const LoadProfile profile = LoadProfile::Constant(2, 70 * kMs);
  Schedule schedule;
  RecordingHands hands;
  ConnectionLife life;
};

// A client the traffic lost comes back after a backoff drawn from half to
// all of it, the backoff doubling with each try until a frame comes back,
// at most the most; its time away counted until it is connected again.
TEST(ConnectionLife, ALostClientComesBackAfterABackoffThatDoubles) {
  EngineSettings s;
  s.clients = 2;
  s.reconnect.enabled = true;
  s.reconnect.least = std::chrono::milliseconds(100);
  s.reconnect.most = std::chrono::milliseconds(300);
  LifeOfTwo two(s);
  ConnectionLife& life = two.life;
  Schedule& schedule = two.schedule;
  RecordingHands& hands = two.hands;
  life.StartConnects(0, std::nullopt);
  EXPECT_EQ(life.Connected(0, 1 * kMs), 1u);
  life.ConnectFailed(1, false, 1 * kMs);  // before the traffic: it waits for it
  EXPECT_EQ(life.NextWake(), UINT64_MAX);
  schedule.Start(10 * kMs);
  life.StartTraffic(10 * kMs);
  // Tries at 100, 200, 300, 300 ms (each drawn from half to all of it).
  // (refused first, then timed out: each try counted by why it was away).
  uint64_t now = 10 * kMs;
  const char* cause = "3";
  for (uint64_t backoff : {100 * kMs, 200 * kMs, 300 * kMs, 300 * kMs}) {
    const uint64_t at = life.NextWake();
    EXPECT_GE(at, now + backoff / 2) << backoff;
    EXPECT_LE(at, now + backoff) << backoff;
    hands.said.clear();
    life.Run(at);
    EXPECT_EQ(hands.said, (std::vector<std::string>{"connect 1 at " + std::to_string(at), std::string("again 1 cause ") + cause}));
    now = at + 1 * kMs;
    life.ConnectFailed(1, true, now);
    cause = "2";
  }
  const uint64_t last = life.NextWake();
  life.Run(last);
  const uint64_t back = last + 1 * kMs;
  life.Connected(1, back);
  EXPECT_EQ(hands.away[1], back - 10 * kMs) << "away from the traffic's start until connected";
  // A frame back: the next loss backs off from the least again.
  life.Answered(1);
  life.Closed(1);
  life.Lost(1, ConnectionLife::Cause::Closed, back);
  EXPECT_GE(life.NextWake(), back + 50 * kMs);
  EXPECT_LE(life.NextWake(), back + 100 * kMs);
  // The traffic ends: nobody comes back, and time away ends with it.
  life.StopTraffic(back + 50 * kMs);
  EXPECT_EQ(life.NextWake(), UINT64_MAX);
  EXPECT_EQ(hands.away[1], back - 10 * kMs + 50 * kMs);
}

// Churn closes a client on purpose once its echoes are in (or its time to
// wait for them is up), and it connects again at once; one stopped by a
// failed step is never churned back.
TEST(ConnectionLife, ChurnWaitsForTheEchoesThenComesBackAtOnce) {
  EngineSettings s;
  s.clients = 2;
  s.reconnect.churn = std::chrono::milliseconds(1000);
  LifeOfTwo two(s);
  ConnectionLife& life = two.life;
  Schedule& schedule = two.schedule;
  RecordingHands& hands = two.hands;
  life.StartConnects(0, std::nullopt);
  life.Connected(0, kMs);
  life.Connected(1, kMs);
  schedule.Start(10 * kMs);
  life.StartTraffic(10 * kMs);
  life.Stop(1);  // a failed step: it sends no more, and is not churned
  life.Closed(1);
  hands.said.clear();
  hands.inFlight[0] = 1;
  life.Run(10 * kMs + 500 * kMs);  // client 0 of 2: at half the period
  EXPECT_TRUE(hands.said.empty()) << "an echo is awaited";
  EXPECT_FALSE(schedule.Sending(0));
  hands.inFlight[0] = 0;
  hands.attemptAtOnce = false;  // the connector has no room yet
  life.Run(10 * kMs + 600 * kMs);
  EXPECT_EQ(hands.said, (std::vector<std::string>{"close 0", "connect 0 at " + std::to_string(610 * kMs)}))
      << "a reconnect is counted when its attempt begins, not when it is asked for";
  life.Attempting(0, 610 * kMs);
  EXPECT_EQ(hands.said.back(), "again 0 cause 4");
  life.Connected(0, 611 * kMs);
  hands.said.clear();
  hands.inFlight[0] = 3;  // never answered: it goes after the 2 s it may wait
  life.Run(1510 * kMs);
  EXPECT_TRUE(hands.said.empty());
  life.Run(1510 * kMs + ConnectionLife::kLeaveDrainNs);
  EXPECT_EQ(hands.said.front(), "close 0");
  for (const std::string& said : hands.said) {
    EXPECT_TRUE(said.find(" 1 ") == std::string::npos && !said.ends_with(" 1")) << said;
  }
}

// A loop that gathers only the times it waits for still wakes for an event
// at once; what it waits for never comes before its window is over.
TEST(EventLoop, GatheringOnlyTimesLeavesEventsToWakeItAtOnce) {
  for (IoKind kind : Loops()) {
    SCOPED_TRACE(IoName(kind));
    const auto loop = EventLoop::Make(kind);
    loop->BindToThisThread();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    loop->Add(pipe[0], EPOLLIN, 5);
    constexpr uint64_t kWindow = 10'000'000'000;  // 10 s: far longer than any pause of the machine
    loop->SetGathering(kWindow, false);
    const uint64_t woke = StampClock();
    loop->Wait(0);  // the window counts from this wake
    ASSERT_EQ(write(pipe[1], "x", 1), 1);
    const auto events = loop->Wait(woke + 1000);  // a time due within the window
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.u64, 5u);
    EXPECT_LT(StampClock(), woke + kWindow) << "the event was not held for the window";
    EXPECT_GE(loop->LastWaitEnd(), woke + kWindow) << "a time within the window waits for it to be over";
    // Not read, it is still ready: the next wait says so again.
    loop->SetGathering(0);
    const auto again = loop->Wait(StampClock() + 1'000'000'000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].data.u64, 5u);
    loop->Remove(pipe[0]);
    close(pipe[0]);
    close(pipe[1]);
  }
}

TEST(Schedule, EachPatternKeepsTheRateOnAbsoluteDueTimes) {
  constexpr uint64_t kStart = 1'000'000, kInterval = 70'000'000;
  constexpr uint32_t kClients = 7;
  const LoadProfile constant = LoadProfile::Constant(kClients, kInterval);
  // tick: everyone at each round; spread: client k at k/N of it. Every
  // client joins at the start; the 1000th send of each is where the rounds
  // put it, whatever was taken before.
  for (Pattern p : {Pattern::Tick, Pattern::Spread}) {
    SCOPED_TRACE(PatternName(p));
    Schedule s(constant, p, true, 1);
    for (uint32_t k = 0; k < kClients; ++k) s.Add(k);
    s.Start(kStart);
    for (uint32_t k = 0; k < kClients; ++k) {
      const auto change = s.TakeChange(kStart);
      ASSERT_TRUE(change && change->join);
      s.Begin(change->slot, kStart);
    }
    EXPECT_FALSE(s.TakeChange(UINT64_MAX)) << "a constant load never changes";
    std::vector<std::vector<uint64_t>> dues(kClients);
    while (const auto send = s.TakeSend(kStart + 1000 * kInterval + kInterval - 1)) dues[send->slot].push_back(send->due);
    for (uint32_t k = 0; k < kClients; ++k) {
      const uint64_t offset = p == Pattern::Spread ? kInterval * k / kClients : 0;
      ASSERT_EQ(dues[k].size(), 1000u) << "client " << k;
      EXPECT_EQ(dues[k].front(), kStart + kInterval + offset);
      EXPECT_NEAR(static_cast<double>(dues[k].back()), static_cast<double>(kStart + 1000 * kInterval + offset), 1)
          << "client " << k;
    }
    EXPECT_EQ(s.TakeRounds(kStart + 1000 * kInterval), 1000u);
  }
  // poisson: gaps average the interval (10,000 of them within 3 %), and
  // are neither equal nor ever zero.
  const LoadProfile one = LoadProfile::Constant(1, kInterval);
  Schedule s(one, Pattern::Poisson, true, 1);
  s.Begin(s.Add(0), kStart);
  uint64_t previous = kStart, shortest = UINT64_MAX, longest = 0, last = 0;
  for (int j = 0; j < 10001; ++j) {
    last = s.TakeSend(UINT64_MAX)->due;
    shortest = std::min(shortest, last - previous);
    longest = std::max(longest, last - previous);
    previous = last;
  }
  const double mean = static_cast<double>(last - kStart) / 10001.0;
  EXPECT_NEAR(mean / kInterval, 1.0, 0.03);
  EXPECT_GT(shortest, 0u);
  EXPECT_LT(shortest, kInterval / 10);
  EXPECT_GT(longest, 3 * kInterval);
  EXPECT_EQ(ParsePattern("spread"), Pattern::Spread);
  EXPECT_FALSE(ParsePattern("burst"));
}

// Under stages the schedule says who joins and leaves when; a client that
// leaves sends nothing more.
TEST(Schedule, ClientsJoinAndLeaveAsTheStagesSayAndStopSendingWhenTheyLeave) {
  constexpr uint64_t kS = 1'000'000'000;
  std::string error;
  const LoadProfile p({*ParseStage("0s:2", &error), *ParseStage("1s:2", &error), *ParseStage("0s:1", &error),
                       *ParseStage("1s:1", &error)},
                      100'000'000);
  Schedule s(p, Pattern::Tick, false, 1);
  s.Add(0);
  s.Add(1);
  s.Start(0);
  for (int i = 0; i < 2; ++i) {
    const auto join = s.TakeChange(0);
    ASSERT_TRUE(join && join->join);
    s.Begin(join->slot, 0);
  }
  EXPECT_EQ(s.NextChange(), kS) << "client 1 leaves at the jump to one client";
  const auto leave = s.TakeChange(kS);
  ASSERT_TRUE(leave && !leave->join);
  EXPECT_EQ(leave->slot, 1u);
  EXPECT_FALSE(s.Wanted(1));
  s.Halt(1);
  int sendsOfOne = 0;
  while (const auto send = s.TakeSend(2 * kS)) sendsOfOne += send->due > kS && send->slot == 1;
  EXPECT_EQ(sendsOfOne, 0);
}

// A client's latency kept coarse: within 6.25 % of each value (8 µs below
// 256 µs), its count exact, and its percentiles read without a full
// histogram the same as through one.
// Stages: who is wanted when, the interval between, the rounds it makes.
TEST(LoadProfile, ClientsJoinAndLeaveWhereTheCountCrossesThem) {
  constexpr uint64_t kS = 1'000'000'000;
  std::string error;
  auto stages = [&error](std::vector<std::string> texts) {
    std::vector<Stage> out;
    for (const std::string& t : texts) {
      const std::optional<Stage> stage = ParseStage(t, &error);
      EXPECT_TRUE(stage) << error;
      out.push_back(stage.value_or(Stage{}));
    }
    return out;
  };
  // Up to 4 over 4 s, held 2 s, at once to 1, then down to 0 over 1 s.
  const LoadProfile p(stages({"4s:4", "2s:4@10ms", "0s:1", "1s:0"}), 20'000'000);
  EXPECT_EQ(p.Duration(), 7 * kS);
  EXPECT_EQ(p.MaxClients(), 4);
  using Windows = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(p.Windows(0), (Windows{{kS / 2, 6 * kS + kS / 2}})) << "joins at 0.5 clients, leaves at 0.5 on the way down";
  EXPECT_EQ(p.Windows(3), (Windows{{3 * kS + kS / 2, 6 * kS}})) << "leaves at the jump";
  EXPECT_DOUBLE_EQ(p.Clients(2 * kS), 2);
  EXPECT_EQ(p.Interval(0), 20'000'000u) << "the run's interval before the first stage";
  EXPECT_EQ(p.Interval(5 * kS), 15'000'000u) << "halfway from 20 ms to 10 ms";
  EXPECT_EQ(p.Interval(6 * kS + 1), 10'000'000u) << "a stage that names none keeps the last";
  EXPECT_DOUBLE_EQ(p.Rate(5 * kS), 4 / 0.015);

  const LoadProfile again(stages({"1s:2", "1s:0", "1s:2"}), 10'000'000);
  EXPECT_EQ(again.Windows(1), (Windows{{kS - kS / 4, kS + kS / 4}, {2 * kS + 3 * kS / 4, UINT64_MAX}}))
      << "a client leaves and comes back; the last window lasts to the end";

  const LoadProfile steady(stages({"1s:10"}), 7'000'000);
  TickTimes constant(steady, 100);
  EXPECT_EQ(constant.At(1000), 100 + 1000 * uint64_t{7'000'000}) << "a constant interval makes exact rounds";
  EXPECT_EQ(constant.FirstAfter(100 + 7'000'000, 0.5), 1u) << "round 1's send at half of it is after its start";
  // A long run at a short interval that changes: the rounds kept stay
  // bounded, and an old round is made again exactly.
  const LoadProfile quick(stages({"1h:1@101us"}), 100'000);  // 100 us moving to 101 us
  TickTimes many(quick, 0);
  const uint64_t old = many.At(5000);
  const uint64_t far = many.At(1'000'000);
  EXPECT_NEAR(static_cast<double>(far), 1e11, 1e8) << "a million rounds of about 100 us";
  EXPECT_LE(many.Held(), TickTimes::kRecent + 1 + 1'000'000 / TickTimes::kEvery + 1);
  EXPECT_EQ(many.At(5000), old) << "made again from the round kept before it";
  EXPECT_EQ(many.FirstAfter(far - 1, 0), 1'000'000u);
  const LoadProfile speeding(stages({"0s:1@10ms", "1s:1@5ms"}), 10'000'000);
  TickTimes faster(speeding, 0);
  uint64_t last = 0, rounds = 0;
  for (size_t j = 1; faster.At(j) <= kS; ++j, ++rounds) {
    EXPECT_GT(faster.At(j), last);
    last = faster.At(j);
  }
  EXPECT_NEAR(static_cast<double>(rounds), 200 * std::log(2.0), 2)
      << "rounds of an interval from 10 to 5 ms: the integral of 1/interval over the second";

  // Any first n clients' shares lie evenly: no gap wider than 3/n.
  for (uint32_t n : {2u, 10u, 100u, 1000u}) {
    std::vector<double> shares;
    for (uint32_t k = 0; k < n; ++k) shares.push_back(SpreadShare(k));
    std::sort(shares.begin(), shares.end());
    shares.push_back(1 + shares.front());
    double widest = 0;
    for (size_t i = 1; i < shares.size(); ++i) widest = std::max(widest, shares[i] - shares[i - 1]);
    EXPECT_LE(widest, 3.0 / n) << n;
  }
  for (const char* bad : {"30s", "x:10", "30s:", "30s:-1", "30s:10@", "30s:10@50us", "@10ms:30s:1"}) {
    EXPECT_FALSE(ParseStage(bad, &error)) << bad;
  }
}

TEST(ClientLatency, CoarseValuesStayWithinTheirGroupAndPercentilesAgree) {
  CoarseHistogram coarse;
  HistogramCounts exact;
  std::mt19937_64 random(3);
  for (int i = 0; i < 5000; ++i) {
    const uint64_t v = random() % 2 ? random() % 300 : random() % 5'000'000;
    coarse.Record(v);
    exact.Record(v);
  }
  HistogramCounts read;
  coarse.AddTo(read);
  SparseHistogram sparse = SparseHistogram::Of(read);
  EXPECT_EQ(read.Count(), 5000u);
  EXPECT_EQ(sparse.Count(), 5000u);
  for (double p : {0.0, 1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(sparse.Percentile(p), read.Percentile(p));
    const double want = static_cast<double>(exact.Percentile(p));
    EXPECT_NEAR(static_cast<double>(read.Percentile(p)), want, std::max(16.0, want * 0.07));
  }
}

EngineSettings Settings(uint16_t port, int clients) {
  EngineSettings s;
  s.traffic.port = port;
  s.traffic.tickLines = false;
  s.clients = clients;
  s.threads = 2;
  return s;
}

// A server that stops reading: the sends fill the socket, then the queue,
// then are counted blocked; the engine itself never waits, and its figures
// say what happened.
TEST(Engine, AServerThatStopsReadingFillsABoundedQueueThenBlocks) {
  ReferenceServer server({"--fault", "no-read"});
  EngineSettings settings = Settings(server.Port(), 2);
  settings.traffic.interval = 1ms;
  settings.traffic.minBody = settings.traffic.maxBody = 60000;
  LogCapture log;
  Engine engine(settings);
  engine.Connect();
  ASSERT_TRUE(WaitFor([&] { return engine.ConnectsEnded() == 2; }));
  engine.StartTraffic();
  ASSERT_TRUE(WaitFor([&] { return engine.Read(false).totals.blocked > 20; }, 20s));
  const TrafficReading r = engine.Read(true);
  EXPECT_EQ(r.connected, 2);
  EXPECT_EQ(r.totals.sendFailures, 0u);
  for (const ClientReading& c : r.clients) EXPECT_GT(c.totals.blocked, 0u);
  engine.StopTraffic();
  engine.Disconnect();
  EXPECT_EQ(engine.Read(false).connected, 0);
}

// More records due than the machine can send: the loop stays behind for
// good, and still reads its echoes and takes its commands between batches.
TEST(Engine, ALoopThatCannotKeepUpStillReceivesAndStops) {
  std::optional<ReferenceServer> server(std::in_place);
  EngineSettings settings = Settings(server->Port(), 2000);
  settings.threads = 1;
  settings.traffic.interval = 100us;  // 20 million records a second asked
  LogCapture log;
  Engine engine(settings);
  engine.Connect();
  ASSERT_TRUE(WaitFor([&] { return engine.ConnectsEnded() == 2000; }));
  engine.StartTraffic();
  EXPECT_TRUE(WaitFor([&] { return engine.Read(false).totals.matched > 1000; }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    engine.StopTraffic();
    stopped = true;
  });
  if (!WaitFor([&] { return stopped.load(); })) {
    // The loop never came back to its commands: nothing can end it.
    std::fputs("the engine's loop did not take StopTraffic\n", stderr);
    server.reset();
    std::_Exit(1);
  }
  stop.join();
  EXPECT_GT(engine.Read(false).totals.late, 0u);
  engine.Disconnect();
}

// A client's latency is kept coarse, its extremes exact: with one client
// they are the run's own, to the microsecond.
TEST(Engine, AClientsSmallestAndLargestLatencyAreExact) {
  ReferenceServer server({"--delay", "3ms"});
  EngineSettings settings = Settings(server.Port(), 1);
  settings.traffic.interval = 2ms;
  LogCapture log;
  Engine engine(settings);
  engine.Connect();
  ASSERT_TRUE(WaitFor([&] { return engine.ConnectsEnded() == 1; }));
  engine.StartTraffic();
  ASSERT_TRUE(WaitFor([&] { return engine.Read(false).totals.matched >= 50; }));
  engine.StopTraffic();
  engine.Disconnect();
  const TrafficReading r = engine.Read(true);
  ASSERT_EQ(r.clients.size(), 1u);
  EXPECT_EQ(r.clients[0].max, r.latency.Max());
  EXPECT_EQ(r.clients[0].latency.min, r.latency.Min());
  EXPECT_EQ(r.clients[0].latencyCount, r.latency.Count());
}

// Under stages a client whose connect failed still owes the records of
// its rounds: they are counted skipped, as they are without stages.
TEST(Engine, AStagedClientThatCouldNotConnectCountsItsRecordsSkipped) {
  const RefusingPort nobody;
  EngineSettings settings = Settings(nobody.Port(), 3);
  settings.traffic.interval = 10ms;
  std::string error;
  settings.profile = LoadProfile({*ParseStage("0s:3", &error), *ParseStage("1s:3", &error)}, 10'000'000);
  LogCapture log;
  Engine engine(settings);
  engine.StartTraffic();
  ASSERT_TRUE(WaitFor([&] { return engine.Read(false).totals.skipped >= 30; }, 10s));
  engine.StopTraffic();
  const TrafficReading r = engine.Read(false);
  EXPECT_EQ(r.totals.connectFailures, 3u);
  EXPECT_EQ(r.totals.framesSent, 0u);
  engine.Disconnect();
}

// A listener that never accepts: once its backlog is full, the SYNs of
// further connects go unanswered. Those connects run side by side, each
// ends at the time-out with the window client's line, and the rest of the
// run goes on.
TEST(Engine, ConnectsToATargetThatDropsThemEndTogetherAtTheTimeOut) {
  uint16_t port = 0;
  const int listener = ListenOnLoopback(0, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 0), 0);
  EngineSettings settings = Settings(port, 60);
  settings.traffic.connectTimeout = 500ms;
  LogCapture log;
  Engine engine(settings);
  engine.Connect();
  // One after another this would take 60 x 0.5 s; side by side, one time-out.
  ASSERT_TRUE(WaitFor([&] { return engine.ConnectsEnded() == 60; }, 10s));
  const TrafficReading r = engine.Read(false);
  EXPECT_GT(r.totals.connectFailures, 40u);
  EXPECT_EQ(r.totals.connectAttempts, 60u);
  EXPECT_NE(log.Text().find("TClient::Connect() Connect timed out.\n"), std::string::npos);
  engine.Disconnect();
  close(listener);
}

}  // namespace
