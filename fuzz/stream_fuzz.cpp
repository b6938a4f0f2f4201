// Fuzz target: an arbitrary byte stream from a server, cut into arbitrary
// pieces, read by the connection's frame reader over loopback TCP while a
// writer thread sends the pieces; every frame read is walked. The input's
// first byte chooses the piece sizes; the rest is the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>

#include "Packet.h"
#include "indy/IdTCPClient.h"

namespace {

struct Ignore final : RecordFaultSink {
  void OnFault(const RecordFaultInfo&) override {}
};

int Listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 4);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static int listener = Listener(&port);
  static auto area = std::make_unique<uint8_t[]>(ReceiveBodyCapacity);
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 37;  // 1..37 bytes a write
  std::span<const uint8_t> stream(data + 1, size - 1);

  TIdTCPClient client;
  client.Connect("127.0.0.1", port);
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size(); at += piece) {
      size_t n = std::min(piece, stream.size() - at);
      if (send(peer, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    shutdown(peer, SHUT_WR);  // the server's orderly close after its last byte
  });

  TMemoryStream payload;
  Ignore sink;
  int64_t frames = 0, bytes = 0;
  for (;;) {
    try {
      payload.Clear();
      client.IOHandler->ReadStream(&payload, -1);
    } catch (const EIdConnClosedGracefully&) {
      break;
    } catch (const EIdInvalidByteCount&) {
      break;  // the stream cannot be delimited any further
    } catch (const EIdFrameTooLarge&) {
      break;  // refused: the reader holds nothing toward it
    }
    ++frames;
    bytes += 4 + payload.Size();
    // A frame never holds more than what was sent.
    if (bytes > static_cast<int64_t>(stream.size())) std::abort();
    WalkRecords(std::span<const uint8_t>(payload.Memory(), static_cast<size_t>(payload.Size())),
                std::span<uint8_t>(area.get(), ReceiveBodyCapacity), sink);
  }
  writer.join();
  close(peer);
  return 0;
}
