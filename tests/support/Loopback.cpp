#include "Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Packet.h"

namespace {

// A hang-up or socket error also makes poll return 1, so callers learn of it from the recv that
// follows. The 10 s apply to one call: a loop around it starts them afresh whenever data arrives.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1;
}

// For /proc/self/fd the count includes the descriptor opendir itself holds; it is there in each
// reading, so differences between two readings are unaffected.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

void Peer::Send(const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send to client failed";
    at += static_cast<size_t>(n);
  }
}

void Peer::SendBytewise(const Bytes& bytes) {
  int one = 1;
  // Nagle's algorithm would otherwise hold small writes back while earlier ones are
  // unacknowledged, and merge them.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (uint8_t b : bytes) {
    if (send(fd_, &b, 1, MSG_NOSIGNAL) != 1) return;  // the client has closed
    usleep(200);  // let each byte leave as a segment of its own
  }
}

Bytes Peer::Receive(size_t n) {
  Bytes got(n);
  size_t at = 0;
  while (at < n && WaitReadable(fd_)) {
    ssize_t r = recv(fd_, got.data() + at, n - at, 0);
    if (r <= 0) break;
    at += static_cast<size_t>(r);
  }
  // Cut to what arrived, so a test sees a short read by the size and not as trailing zeros.
  got.resize(at);
  return got;
}

// Data still arriving is thrown away. A reset counts as a close too, since recv then returns -1.
bool Peer::WaitForClose() {
  uint8_t sink[4096];
  while (WaitReadable(fd_)) {
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r <= 0) return true;
  }
  return false;
}

void Peer::Close() {
  close(fd_);
  // Keeps the destructor from closing the same number again, which another socket may have been
  // given by then.
  fd_ = -1;
}

void Peer::Reset() {
  // Lingering switched on with a time of zero makes close drop unsent data and send RST instead of
  // FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

int ListenOnLoopback(uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  listen(fd, 256);
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// ListenOnLoopback fills port_ while fd_ is being initialised. port_ is declared after fd_ and has
// no initializer; giving it one would overwrite the port.
LoopbackServer::LoopbackServer() : fd_(ListenOnLoopback(0, &port_)) {}

LoopbackServer::~LoopbackServer() { close(fd_); }

Peer LoopbackServer::Accept() {
  if (!WaitReadable(fd_)) {
    ADD_FAILURE() << "no connection came";
    return Peer(-1);
  }
  return Peer(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // The response ends at its Content-Length (the server may keep the
  // connection open), or at the server's close.
  auto complete = [&response] {
    // Header names are case-insensitive, so the search runs on a lowered copy of the head. With
    // the blank line found at 40 and 54 bytes received, the body so far is 54 - 40 - 4 = 10 bytes.
    // Without a Content-Length this stays false and the loop ends at the close or the time-out.
    auto head = response.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::string lower = response.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto length = lower.find("content-length:");
    return length != std::string::npos &&
           response.size() - head - 4 >= std::strtoull(lower.c_str() + length + 15, nullptr, 10);
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    while (!complete() && WaitReadable(fd)) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      response.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

uint16_t FreePort() {
  uint16_t port = 0;
  close(ListenOnLoopback(0, &port));
  return port;
}

RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
  EXPECT_NE(port_, 0) << "no loopback port to bind";
}

RefusingPort::~RefusingPort() { close(fd_); }

Bytes Frame(const Bytes& payload) {
  auto count = EncodeFrameCount(static_cast<int32_t>(payload.size()));
  Bytes f(count.size() + payload.size());
  std::copy(count.begin(), count.end(), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + count.size());
  return f;
}

// The two lengths are written as given and never compared with bodyBytes, so a test can build
// records that contradict themselves. Fields are little-endian: type 0xBFCF becomes CF BF 00 00.
// Whatever the fields don't cover stays 0xA5.
Bytes Record(uint32_t type, int32_t length, int32_t lengthCheck, size_t bodyBytes) {
  Bytes r(RecordHeaderSize + bodyBytes, 0xA5);
  uint32_t fields[3] = {type, static_cast<uint32_t>(length), static_cast<uint32_t>(lengthCheck)};
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 4; ++i) r[4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
  }
  return r;
}

// The check field is one less than the length: 1000 goes with 999 and a body of 1000 bytes.
Bytes GoodRecord(int32_t length) {
  return Record(TestPacketType, length, length - 1, static_cast<size_t>(length));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Cp949(const std::string& utf8) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  // Twice the input is always enough, as a CP949 character takes at most two bytes. For "접속", 6
  // bytes in UTF-8, the buffer is 12, iconv leaves 8 unused, and the result is cut to 4.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* dst = out.data();
  size_t inLeft = utf8.size(), outLeft = out.size();
  iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }
int ThreadCount() { return CountEntries("/proc/self/task"); }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // atol skips the blanks after the six characters of the label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int BaselineThreadCount() {
  // A first thread makes the runtime start what it starts with one (a
  // sanitizer's own thread); a joined thread can still be listed for a
  // moment, so the count waits until it is gone.
  pid_t helper = 0;
  std::thread([&helper] { helper = gettid(); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(helper);
  // Gives up after 1000 tries a millisecond apart and counts anyway, so a lingering entry cannot
  // hang the test.
  for (int i = 0; i < 1000 && access(task.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ThreadCount();
}
