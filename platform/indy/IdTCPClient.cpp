/*
 * Carries length-prefixed frames over one blocking TCP socket shared by two threads. A connect
 * builds its socket privately and publishes it under the mutex once open; sends and reads then
 * take a shared reference with the current epoch and make their system calls unlocked. Open, close
 * and clear each bump the epoch, and a read compares it before it takes bytes, so an overtaken
 * read raises instead of mixing streams. Received bytes pass from recv into the input buffer, then
 * through Receive to the caller.
 */
#include "indy/IdTCPClient.h"

#include "indy/IdAddress.h"
#include "indy/IdGlobal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + " " +
                   (strerrordesc_np(error) ? strerrordesc_np(error) : "Unknown error")),
      LastError(error) {}

EIdInvalidByteCount::EIdInvalidByteCount(int32_t count)
    : EIdException("Invalid frame byte count " + std::to_string(count) + ".") {}

EIdFrameTooLarge::EIdFrameTooLarge(int32_t count, int32_t limit)
    : EIdException("Frame byte count " + std::to_string(count) + " exceeds the limit of " +
                   std::to_string(limit) + ".") {}

namespace {

// Waits are cut into slices this long, so that an abandon is seen in time.
constexpr int kAbandonCheckMs = 50;

// connect() with an optional time-out (0: none) that survives a signal and
// gives up when `abandoned` becomes true. Returns 0 or the error;
// ETIMEDOUT when the time-out passed, ECANCELED when abandoned.
int ConnectBlocking(int fd, const Address& addr, int timeoutMs, const std::atomic<bool>& abandoned) {
  // Non-blocking only for the attempt, so that connect returns at once and the wait can be sliced.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int error = 0;
  if (connect(fd, addr.get(), addr.length) != 0) {
    if (errno != EINTR && errno != EINPROGRESS) return errno;
    // The attempt goes on in the background: wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (abandoned.load(std::memory_order_relaxed)) return ECANCELED;
      int wait = kAbandonCheckMs;
      if (timeoutMs > 0) {
        // Rounded up, so that 0.4 ms left counts as 1 and the attempt does not time out early.
        // With a time-out of 120 the waits are about 50, 50 and 20 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        wait = std::min(wait, static_cast<int>(left.count()));
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, wait);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return errno;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells success (0) from failure.
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  }
  // Send and FillInput rely on blocking calls; left non-blocking, they would fail with EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return error;
}

}  // namespace

TIdTCPClient::Socket::~Socket() { close(fd); }

TIdTCPClient::TIdTCPClient() : IOHandler(&handler_), buffer_(*this), handler_(*this, &buffer_) {}

TIdTCPClient::~TIdTCPClient() { Disconnect(); }

void TIdTCPClient::Connect(const std::string& AHost, uint16_t APort) {
  // Connected is also true for a closed connection with unread bytes, so those must be read or
  // cleared before connecting again.
  if (Connected()) throw EIdAlreadyConnected();
  // Each address in turn, until one connects; the last failure is the one
  // reported.
  SocketRef socket;
  int error = 0;
  for (const Address& addr : Resolve(AHost, APort)) {
    int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EIdSocketError(errno);
    socket = std::make_shared<Socket>(fd);
    if (abandoned_.load(std::memory_order_relaxed)) throw EIdConnectAbandoned();
    // An IPv4 source, for instance, passes over a name's IPv6 addresses with EAFNOSUPPORT and goes
    // on to the next address.
    if (!source_.empty() && (error = BindSource(fd, source_, addr)) != 0) continue;
    error = ConnectBlocking(fd, addr, connectTimeoutMs_, abandoned_);
    if (error == ECANCELED) throw EIdConnectAbandoned();
    if (error == 0) break;
  }
  if (!socket) throw EIdSocketError(EADDRNOTAVAIL);
  if (error != 0) {
    // With no time-out set, ETIMEDOUT is the system's own and is reported as a socket error.
    if (error == ETIMEDOUT && connectTimeoutMs_ > 0) throw EIdConnectTimeout();
    throw EIdSocketError(error);
  }
  if (noDelay_) {
    const int one = 1;
    setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
    ++epoch_;
    ++connection_;
    inputHead_ = inputTail_ = 0;
  }
  opened_.notify_all();
}

bool TIdTCPClient::WaitUntilConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Comparing epochs lets a Disconnect end the wait even when there was no connection to close.
  const uint64_t epoch = epoch_;
  opened_.wait_for(lock, timeout, [&] {
    return socket_ != nullptr || inputTail_ > inputHead_ || epoch_ != epoch;
  });
  return socket_ != nullptr || inputTail_ > inputHead_;
}

uint64_t TIdTCPClient::ConnectionNumber() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool TIdTCPClient::Connected() const {
  std::lock_guard lock(mutex_);
  return socket_ != nullptr || inputTail_ > inputHead_;
}

// Unread input is kept: while some remains, Connected stays true and a new ReadStream can still
// take it.
void TIdTCPClient::Disconnect() {
  SocketRef released;  // closes the descriptor after the lock, if last
  {
    std::lock_guard lock(mutex_);
    ++epoch_;  // also ends a WaitUntilConnected
    if (socket_) {
      // shutdown wakes a read or write blocked on another thread; the
      // descriptor stays valid until that thread lets go of it.
      shutdown(socket_->fd, SHUT_RDWR);
      released = std::move(socket_);
    }
  }
  opened_.notify_all();
}

void TIdTCPClient::DisconnectConnection(uint64_t connection) {
  SocketRef released;
  std::lock_guard lock(mutex_);
  // If the reader failed on connection 3 and a Connect has since opened 4, nothing is touched.
  if (connection != connection_) return;
  if (socket_) {
    shutdown(socket_->fd, SHUT_RDWR);
    released = std::move(socket_);
  }
  inputHead_ = inputTail_ = 0;
  ++epoch_;
}

void TIdTCPClient::ClearInput() {
  std::lock_guard lock(mutex_);
  inputHead_ = inputTail_ = 0;
  // A read halfway through a frame must fail now, or it would complete the frame with bytes that
  // arrive after the clear.
  ++epoch_;
}

void TIdBuffer::Clear() { owner_.ClearInput(); }

// --- writing ---------------------------------------------------------------

void TIdIOHandler::Write(TMemoryStream* AStream, int64_t ASize, bool AWriteByteCount) {
  owner_.Send(AStream, ASize, AWriteByteCount);
}

void TIdTCPClient::Send(TMemoryStream* stream, int64_t size, bool writeByteCount) {
  SocketRef socket;
  uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the descriptor open during sendmsg even if another thread disconnects; the
    // epoch later tells such a close from a real socket error.
    socket = socket_;
    epoch = epoch_;
  }
  if (!socket) throw EIdClosedSocket();

  if (size == 0) stream->SetPosition(0);
  int64_t start = std::clamp<int64_t>(stream->Position(), 0, stream->Size());
  // A size past the end is cut: with 10 bytes, position 4 and size 20, 6 bytes go out.
  int64_t length = size == 0 ? stream->Size() : std::min(size, stream->Size() - start);
  if (writeByteCount && length > std::numeric_limits<int32_t>::max()) {
    throw EIdException("Stream too large for a 4-byte byte count.");
  }
  auto countBytes = HostToNetwork32(static_cast<uint32_t>(length));

  // Count and payload in one gather write: with Nagle on, a separate 4-byte
  // write would hold the payload back until the peer acknowledges it.
  iovec iov[2] = {{countBytes.data(), writeByteCount ? countBytes.size() : 0},
                  {const_cast<uint8_t*>(stream->Memory() + start), static_cast<size_t>(length)}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  size_t left = iov[0].iov_len + iov[1].iov_len;
  while (left > 0) {
    ssize_t sent = sendmsg(socket->fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      int error = errno;
      if (error == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (epoch_ != epoch) throw EIdClosedSocket();
      throw EIdSocketError(error);
    }
    left -= static_cast<size_t>(sent);
    // Skips what a partial send has taken. With a 4-byte count and 100 payload bytes, a send of 54
    // drops the count entry and moves the payload on by 50; a send of 3 leaves 1 byte of the
    // count. An empty count entry is dropped here too.
    while (msg.msg_iovlen > 0 && static_cast<size_t>(sent) >= msg.msg_iov[0].iov_len) {
      sent -= static_cast<ssize_t>(msg.msg_iov[0].iov_len);
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + sent;
      msg.msg_iov[0].iov_len -= static_cast<size_t>(sent);
    }
  }
  // A whole-stream send leaves the position at the end; a sized send does not move it.
  if (size == 0) stream->SetPosition(length);
}

// --- reading ---------------------------------------------------------------

void TIdIOHandler::ReadStream(TMemoryStream* AStream, int64_t AByteCount) {
  TIdTCPClient::ReadSession session;
  {
    std::lock_guard lock(owner_.mutex_);
    // Recorded before anything can raise, so that after a failed read the caller can still name
    // this connection to DisconnectConnection.
    lastReadConnection_ = owner_.connection_;
    if (!owner_.socket_ && owner_.inputTail_ == owner_.inputHead_) throw EIdClosedSocket();
    session = {owner_.socket_, owner_.epoch_};
  }
  if (AByteCount < 0) {
    uint8_t countBytes[4];
    owner_.Receive(session, countBytes, sizeof countBytes);
    int32_t count = static_cast<int32_t>(NetworkToHost32(countBytes));
    if (count < 0) throw EIdInvalidByteCount(count);
    // Refused before a byte of it is stored: a desynchronised or hostile
    // stream must not make the reader hold memory toward a count it reads.
    if (int32_t limit = MaxByteCount(); count > limit) throw EIdFrameTooLarge(count, limit);
    AByteCount = count;
  }
  owner_.Receive(session, AStream, AByteCount);
}

int64_t TIdTCPClient::FillInput(ReadSession& session, int64_t* head) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (epoch_ != session.epoch) throw EIdClosedSocket();
      if (inputTail_ > inputHead_) {
        *head = inputHead_;
        return inputTail_ - inputHead_;
      }
      inputHead_ = inputTail_ = 0;
    }
    // Reached once the bytes left over from a closed connection are used up.
    if (!session.socket) throw EIdClosedSocket();
    // A capacity of -1 asks for growth. Replacing the buffer loses nothing, because this point is
    // reached only when no unread bytes remain.
    if (!input_ || inputCapacity_ < 0) {  // first use, or asked to grow
      int64_t capacity = input_ ? kInputMost : kInputStart;
      try {
        input_ = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory for the input buffer");
      }
      inputCapacity_ = capacity;
    }
    // Called without the mutex, so that a Disconnect can take it and shut the socket down while
    // this waits.
    ssize_t got = recv(session.socket->fd, input_.get(), static_cast<size_t>(inputCapacity_), 0);
    if (got == inputCapacity_ && inputCapacity_ < kInputMost) inputCapacity_ = -1;  // grow next time
    int error = errno;

    std::lock_guard lock(mutex_);
    if (epoch_ != session.epoch) throw EIdClosedSocket();  // closed or cleared meanwhile
    if (got > 0) {
      inputTail_ = got;
    } else if (got == 0) {
      // The peer's orderly close, seen only once everything it sent before
      // has been taken.
      socket_.reset();
      ++epoch_;
      throw EIdConnClosedGracefully();
    } else if (error != EINTR) {
      throw EIdSocketError(error);
    }
  }
}

void TIdTCPClient::Consume(const ReadSession& session, int64_t count) {
  std::lock_guard lock(mutex_);
  // The bytes were copied unlocked, so a close or clear may have come in between. Advancing the
  // head after a clear would put it past the tail, for example head 100 with tail 0.
  if (epoch_ != session.epoch) throw EIdClosedSocket();
  inputHead_ += count;
}

void TIdTCPClient::Receive(ReadSession& session, uint8_t* into, int64_t count) {
  while (count > 0) {
    int64_t head = 0;
    int64_t take = std::min(FillInput(session, &head), count);
    std::memcpy(into, input_.get() + head, static_cast<size_t>(take));
    Consume(session, take);
    into += take;
    count -= take;
  }
}

// Taking only what has arrived keeps the stream from growing toward an announced count; a count of
// 0 returns without touching the socket.
void TIdTCPClient::Receive(ReadSession& session, TMemoryStream* into, int64_t count) {
  while (count > 0) {
    int64_t head = 0;
    int64_t take = std::min(FillInput(session, &head), count);
    into->Write(input_.get() + head, take);
    Consume(session, take);
    count -= take;
  }
}
