#include "App_Client.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "Echo.h"
#include "Packet.h"
#include "Stamp.h"
#include "vcl/MemoryStream.h"

// Log texts. The Korean words are code page 949 bytes, written as they are.
namespace {

// "TClient::Execute() 남아있는 패킷량이 부족함 #1. "
constexpr char kShortHeaderFormat[] =
    "TClient::Execute() \xb3\xb2\xbe\xc6\xc0\xd6\xb4\xc2 \xc6\xd0\xc5\xb6\xb7\xae\xc0\xcc "
    "\xba\xce\xc1\xb7\xc7\xd4 #1. %" PRId64 ", %" PRId64 "\n";
// "TClient::Execute() 패킷 무결성 에러 - "
constexpr char kInconsistentHeaderFormat[] =
    "TClient::Execute() \xc6\xd0\xc5\xb6 \xb9\xab\xb0\xe1\xbc\xba \xbf\xa1\xb7\xaf"
    " - %x, %d - %" PRId64 ", %" PRId64 ", %d\n";
// "TClient::Execute() 남아있는 패킷량이 부족함 #2. "
constexpr char kShortBodyFormat[] =
    "TClient::Execute() \xb3\xb2\xbe\xc6\xc0\xd6\xb4\xc2 \xc6\xd0\xc5\xb6\xb7\xae\xc0\xcc "
    "\xba\xce\xc1\xb7\xc7\xd4 #2. %" PRId64 ", %" PRId64 "\n";
// "TClient::Execute() 알 수 없는 패킷 : " -- deliberately without a line
// break: the next log text continues this line.
constexpr char kForeignRecordFormat[] =
    "TClient::Execute() \xbe\xcb \xbc\xf6 \xbe\xf8\xb4\xc2 \xc6\xd0\xc5\xb6"
    " : 0x%02x, Size : %d";
// The receive loop's failure lines, "접속 해제 #1 ", "#2 " and "#3": a
// failure of the socket pack, any other failure, and an unknown one.
constexpr char kConnectionFailureFormat[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #1 %s\n";
constexpr char kReceiveFailureFormat[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #2 %s\n";
constexpr char kUnknownFailureText[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #3\n";

// A receive stream starts with room for any frame of the program's own
// (at most 2011 payload bytes), so that echoes never make it grow, and
// keeps at most 64 KiB between frames: what an unusually large frame took
// goes back once it has been walked.
constexpr int64_t kStreamStartBytes = 4 * 1024;
constexpr int64_t kStreamKeepBytes = 64 * 1024;

// Writes one failure line of the receive loop with an exception's message.
// Never throws: if the conversion to the log's code page fails (out of
// memory) the message goes out unconverted, so that the loop always goes on
// to its recovery and its next frame.
void ReportFailure(const char* format, const std::string& message) noexcept {
  try {
    std::printf(format, ToAnsi(message).c_str());
  } catch (...) {
    std::printf(format, message.c_str());
  }
}

// Closes the connection the receive thread last read from, with its unread
// input. Only that one: by the time the thread gets here the UI thread may
// have closed it and opened a new connection, which must be left alone.
void CloseReadConnection(TIdTCPClient& connection) {
  connection.DisconnectConnection(connection.IOHandler->LastReadConnection());
}

}  // namespace

// The receive thread's view of one walk: reports each fault (a foreign
// record also closes the connection, through the component, so no
// "TClient::Disconnect()" line), counts every record and accounts for
// every echo.
class TClient::Receiver final : public RecordFaultSink {
 public:
  explicit Receiver(TClient& client) : client_(client), counters_(client.stats_.counters) {}

  // Before each walk: the connection the frame came in on.
  void BeginFrame(uint64_t connection) {
    connection_ = connection;
    arrived_ = 0;
  }

  void OnFault(const RecordFaultInfo& f) override {
    const RecordHeader& h = f.header;
    const char* kind = "";
    const char* message = "";
    switch (f.fault) {
      case RecordFault::ShortHeader:
        counters_.shortHeader.Add();
        std::printf(kShortHeaderFormat, f.position, f.size);
        kind = "short_header";
        message = "fewer bytes left in the frame than a record header";
        break;
      case RecordFault::InconsistentHeader:
        counters_.inconsistentHeader.Add();
        std::printf(kInconsistentHeaderFormat, h.Type, h.LengthCheck, f.position, f.size,
                    h.Length);
        kind = "inconsistent_header";
        message = "a record header whose LengthCheck is not Length - 1";
        break;
      case RecordFault::ShortBody:
        counters_.shortBody.Add();
        std::printf(kShortBodyFormat, f.position, f.size);
        kind = "short_body";
        message = "fewer bytes left in the frame than the record's body";
        break;
      case RecordFault::ForeignRecord:
        counters_.foreignRecord.Add();
        std::printf(kForeignRecordFormat, h.Type, h.Length);
        CloseReadConnection(*client_.Connection);
        kind = "foreign_record";
        message = "a record of an unknown type; the connection is closed";
        break;
    }
    if (client_.faultListener_.load() != nullptr) {
      client_.Tell({kind, client_.index_, connection_, f.position, f.size, h.Type, h.Length, h.LengthCheck, message});
    }
  }

  void OnRecord(const RecordHeader&, std::span<const uint8_t> body) override {
    counters_.records.Add();
    const std::optional<Stamp> read = ReadStamp(body);
    if (!read || read->run != ThisRun()) {
      counters_.unstamped.Add();
      return;
    }
    const Stamp stamp = *read;
    EchoResult result = tracker_.Check(stamp, client_.index_, connection_, client_.SentOn(connection_));
    switch (result.verdict) {
      case EchoVerdict::Matched:
        counters_.matched.Add();
        if (result.lost > 0) counters_.lost.Add(result.lost);
        Time(stamp);
        break;
      case EchoVerdict::Reordered:
        counters_.reordered.Add();
        counters_.lost.Subtract();
        Time(stamp);
        break;
      case EchoVerdict::Duplicated:
        counters_.duplicated.Add();
        break;
      case EchoVerdict::Misrouted:
        counters_.misrouted.Add();
        client_.stats_.misroutes.Note(stamp.client);
        break;
      case EchoVerdict::Stale:
        counters_.stale.Add();
        break;
      case EchoVerdict::Corrupt:
        counters_.corrupt.Add();
        break;
    }
    client_.echoConnection_.store(tracker_.Connection(), std::memory_order_relaxed);
    client_.echoExpected_.store(tracker_.Expected(), std::memory_order_relaxed);
  }

 private:
  // The frame's arrival is read off the clock at its first echo, so a frame
  // of the server's own records costs no clock read.
  void Time(const Stamp& stamp) {
    if (arrived_ == 0) arrived_ = StampClock();
    auto micros = [this](uint64_t since) { return arrived_ > since ? (arrived_ - since) / 1000 : 0; };
    client_.stats_.latency.Record(micros(stamp.written));
    client_.stats_.latencyFromDue.Record(micros(stamp.due));
  }

  TClient& client_;
  ClientCounters& counters_;
  EchoTracker tracker_;
  uint64_t arrived_ = 0;
  uint64_t connection_ = 0;
};

TClient::TClient(uint32_t index) : TThread(false), Connection(new TIdTCPClient()), index_(index) {
  SetPriority(tpTimeCritical);
  AfterConstruction();
}

TClient::~TClient() {
  Terminate();
  Connection->Disconnect();  // ends a wait for a frame in progress
  WaitFor();
  delete Connection;
}

bool TClient::IsConnected() {
  try {
    return Connection != nullptr && Connection->Connected();
  } catch (const Exception&) {
    return false;
  }
}

void TClient::Connect(const std::string& host, uint16_t port) {
  stats_.counters.connectAttempts.Add();
  try {
    Connection->Connect(host, port);
  } catch (const Exception& e) {
    stats_.counters.connectFailures.Add();
    std::printf("TClient::Connect() %s\n", ToAnsi(e.Message).c_str());
    Tell({"connect", index_, 0, -1, -1, 0, 0, 0, e.Message});
  }
}

void TClient::Disconnect() {
  stats_.counters.disconnects.Add();
  try {
    if (IsConnected()) {
      Connection->Disconnect();
      Connection->IOHandler->InputBuffer->Clear();
    }
    std::printf("TClient::Disconnect()\n");
  } catch (const Exception&) {
  }
}

void TClient::SendPacket(int32_t type, const void* body, int32_t length) {
  Send(type, body, length, nullptr);
}

void TClient::SendStamped(const void* body, int32_t length, uint64_t due) {
  Send(static_cast<int32_t>(TestPacketType), body, length, &due);
}

void TClient::Send(int32_t type, const void* body, int32_t length, const uint64_t* due) {
  TMemoryStream stream;  // released on every path by its scope
  if (!IsConnected()) {
    if (due != nullptr) stats_.counters.skipped.Add();
    return;
  }
  const bool stamped = due != nullptr && body != nullptr && length >= StampSize;
  uint64_t sequence = 0;
  try {
    auto header = EncodeRecordHeader(static_cast<uint32_t>(type), length);
    stream.Write(header.data(), header.size());
    if (body != nullptr) stream.Write(body, length);
    if (stamped) {
      // The sequence counts per connection: a new one starts again at 0.
      const uint64_t connection = Connection->ConnectionNumber();
      if (connection != sendConnection_.load(std::memory_order_relaxed)) {
        sendConnection_.store(connection, std::memory_order_release);
        sendSequence_.store(0, std::memory_order_release);
      }
      sequence = sendSequence_.load(std::memory_order_relaxed);
      Stamp stamp{ThisRun(), index_, static_cast<uint32_t>(connection), sequence, StampClock(), *due};
      WriteStamp(std::span<uint8_t>(stream.Memory() + RecordHeaderSize, StampSize), stamp);
      // Published before the write: an echo may be read before the write
      // returns, and must be judged against a count that includes it.
      sendSequence_.store(sequence + 1, std::memory_order_release);
    }
    stream.SetPosition(0);
    if (sendWithoutWaiting_) {
      if (!Connection->IOHandler->WriteNow(&stream)) {
        if (stamped) sendSequence_.store(sequence, std::memory_order_release);  // never left
        stats_.counters.blocked.Add();
        return;
      }
    } else {
      Connection->IOHandler->Write(&stream, 0, true);
    }
    stats_.counters.framesSent.Add();
    stats_.counters.bytesSent.Add(static_cast<uint64_t>(FrameCountSize + stream.Size()));
    if (stamped) stats_.counters.stampedSent.Add();
  } catch (const Exception& e) {
    if (stamped) sendSequence_.store(sequence, std::memory_order_release);
    stats_.counters.sendFailures.Add();
    Tell({"send", index_, Connection->ConnectionNumber(), -1, -1, 0, 0, 0, e.Message});
    Disconnect();
    std::printf("TClient::SendPacket() %s, %" PRId64 "\n", ToAnsi(e.Message).c_str(),
                stream.Size());
  }
}

void TClient::Tell(ClientFault fault) const {
  if (ClientFaultListener* listener = faultListener_.load()) listener->OnClientFault(fault);
}

void TClient::TellFailure(const char* kind, const std::string& message) noexcept {
  if (faultListener_.load() == nullptr) return;
  try {
    Tell({kind, index_, Connection->IOHandler->LastReadConnection(), -1, -1, 0, 0, 0, message});
  } catch (...) {  // like the line itself, never a reason to leave the loop
  }
}

void TClient::FlushPending() {
  if (sendWithoutWaiting_) Connection->IOHandler->FlushPending();
}

uint64_t TClient::SentOn(uint64_t connection) const {
  // Connection, sequence, connection again: a sequence read while the
  // sender moved to a new connection is not taken for the old one's.
  const uint64_t before = sendConnection_.load(std::memory_order_acquire);
  const uint64_t sent = sendSequence_.load(std::memory_order_acquire);
  const uint64_t after = sendConnection_.load(std::memory_order_acquire);
  return before == connection && after == connection ? sent : EchoTracker::kUnknown;
}

uint64_t TClient::InFlight() const {
  if (!Connection->Connected()) return 0;
  const uint64_t connection = sendConnection_.load(std::memory_order_relaxed);
  if (connection != Connection->ConnectionNumber()) return 0;  // nothing sent on this one yet
  const uint64_t sent = sendSequence_.load(std::memory_order_relaxed);
  const uint64_t answered =
      echoConnection_.load(std::memory_order_relaxed) == connection ? echoExpected_.load(std::memory_order_relaxed) : 0;
  return sent > answered ? sent - answered : 0;
}

ClientTotals TClient::Totals() const { return stats_.counters.Read(InFlight()); }

void TClient::Recover() {
  // A failing close must not end the thread: the client has to keep
  // receiving after its next Connect.
  try {
    CloseReadConnection(*Connection);
  } catch (...) {
  }
}

void TClient::Execute() {
  TMemoryStream stream;
  stream.SetCapacity(kStreamStartBytes);
  uint8_t body[ReceiveBodyCapacity];
  Receiver receiver(*this);
  ClientCounters& counters = stats_.counters;
  bool tookFrame = false, failed = false;
  while (!Terminated()) {
    // An unconnected client sleeps until a Connect (or the destructor's
    // close) wakes it, never spinning; one that has just taken a frame goes
    // straight back to its wait, so that a busy server's frames are not held
    // to one a millisecond. After a failure it pauses a millisecond.
    if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!tookFrame && !Connection->WaitUntilConnected(std::chrono::milliseconds(100))) continue;
    tookFrame = failed = false;
    try {
      if (!IsConnected()) continue;
      stream.Clear();
      Connection->IOHandler->ReadStream(&stream, -1);
      receiver.BeginFrame(Connection->IOHandler->LastReadConnection());
      counters.bytesReceived.Add(static_cast<uint64_t>(FrameCountSize + stream.Size()));
      stream.SetPosition(0);
      auto payload = std::span<const uint8_t>(stream.Memory(), static_cast<size_t>(stream.Size()));
      stream.SetPosition(WalkRecords(payload, body, receiver));
      tookFrame = true;
    } catch (const EIdClosedSocket&) {
      failed = true;
      Recover();
    } catch (const EIdConnClosedGracefully&) {
      failed = true;
      counters.closedByServer.Add();  // an orderly close is no fault: no line
      Recover();
    } catch (const EIdException& e) {
      failed = true;
      counters.connectionFailures.Add();
      ReportFailure(kConnectionFailureFormat, e.Message);
      TellFailure("connection", e.Message);
      Recover();
    } catch (const Exception& e) {
      failed = true;
      counters.receiveFailures.Add();
      ReportFailure(kReceiveFailureFormat, e.Message);
      TellFailure("receive", e.Message);
      Recover();
    } catch (...) {
      failed = true;
      counters.unknownFailures.Add();
      std::printf("%s", kUnknownFailureText);
      TellFailure("unknown", "an unknown failure");
      Recover();
    }
    stream.Clear();
    if (stream.Capacity() > kStreamKeepBytes) {
      stream.Trim(kStreamKeepBytes);
      stream.SetCapacity(kStreamStartBytes);
    }
    if (tookFrame) counters.framesReceived.Add();
  }
}
