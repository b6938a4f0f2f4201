#include "App_Client.h"

#include <cinttypes>
#include <cstdio>
#include <span>
#include <thread>

#include "Packet.h"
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

// A receive stream keeps at most this much storage between frames; what an
// unusually large frame took goes back once it has been walked.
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

// Reports each fault of a walk; a foreign record also closes the connection
// (through the component, so no "TClient::Disconnect()" line).
class WalkReporter final : public RecordFaultSink {
 public:
  explicit WalkReporter(TIdTCPClient& connection) : connection_(connection) {}

  void OnFault(const RecordFaultInfo& f) override {
    const RecordHeader& h = f.header;
    switch (f.fault) {
      case RecordFault::ShortHeader:
        std::printf(kShortHeaderFormat, f.position, f.size);
        break;
      case RecordFault::InconsistentHeader:
        std::printf(kInconsistentHeaderFormat, h.Type, h.LengthCheck, f.position, f.size,
                    h.Length);
        break;
      case RecordFault::ShortBody:
        std::printf(kShortBodyFormat, f.position, f.size);
        break;
      case RecordFault::ForeignRecord:
        std::printf(kForeignRecordFormat, h.Type, h.Length);
        CloseReadConnection(connection_);
        break;
    }
  }

 private:
  TIdTCPClient& connection_;
};

}  // namespace

TClient::TClient() : TThread(false), Connection(new TIdTCPClient()) {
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
  try {
    Connection->Connect(host, port);
  } catch (const Exception& e) {
    std::printf("TClient::Connect() %s\n", ToAnsi(e.Message).c_str());
  }
}

void TClient::Disconnect() {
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
  TMemoryStream stream;  // released on every path by its scope
  if (!IsConnected()) return;
  try {
    auto header = EncodeRecordHeader(static_cast<uint32_t>(type), length);
    stream.Write(header.data(), header.size());
    if (body != nullptr) stream.Write(body, length);
    stream.SetPosition(0);
    Connection->IOHandler->Write(&stream, 0, true);
  } catch (const Exception& e) {
    Disconnect();
    std::printf("TClient::SendPacket() %s, %" PRId64 "\n", ToAnsi(e.Message).c_str(),
                stream.Size());
  }
}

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
  uint8_t body[ReceiveBodyCapacity];
  WalkReporter reporter(*Connection);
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
      stream.SetPosition(0);
      auto payload = std::span<const uint8_t>(stream.Memory(), static_cast<size_t>(stream.Size()));
      stream.SetPosition(WalkRecords(payload, body, reporter));
      tookFrame = true;
    } catch (const EIdClosedSocket&) {
      failed = true;
      Recover();
    } catch (const EIdException& e) {
      failed = true;
      if (e.Message.find("racefully") == std::string::npos) {
        ReportFailure(kConnectionFailureFormat, e.Message);
      }
      Recover();
    } catch (const Exception& e) {
      failed = true;
      ReportFailure(kReceiveFailureFormat, e.Message);
      Recover();
    } catch (...) {
      failed = true;
      std::printf("%s", kUnknownFailureText);
      Recover();
    }
    stream.Clear();
    stream.Trim(kStreamKeepBytes);
    if (tookFrame) framesReceived_.fetch_add(1, std::memory_order_relaxed);
  }
}
