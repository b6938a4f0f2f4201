/*
 * Takes one non-blocking socket from a pending connect through the carrier's handshake to sending
 * frames under an event loop. TakeConnecting registers the socket, Handshake is repeated while it
 * returns Waiting, and Established switches the loop to reading. Send writes directly when it can
 * and queues the rest, which Flush later drains. The two wants flags record when a carrier's read
 * needs writability or its write needs readability, and they decide whether EPOLLOUT is watched.
 */
#include "Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

void Connection::TakeConnecting(UniqueFd socket) {
  socket_ = std::move(socket);
  ++serial_;
  writeWatched_ = true;
  opened_ = readWantsWrite_ = writeWantsRead_ = false;
  loop_.Add(socket_.Get(), EPOLLOUT, Word());
}

void Connection::Open() {
  // Handshake may run several times and Established calls this too, so the carrier is opened once
  // per socket.
  if (opened_) return;
  Carrier().Opened(socket_.Get());
  opened_ = true;
}

Connection::Shake Connection::Handshake(std::string* words) {
  Open();
  const Transport::Io io = Carrier().Handshake(socket_.Get());
  if (io.bytes > 0) return Shake::Done;
  if (io.bytes < 0 && (io.error == EAGAIN || io.error == EINTR)) {
    const bool writable = io.wants == Transport::Wants::Writable;
    loop_.Modify(socket_.Get(), writable ? EPOLLOUT : EPOLLIN, Word());
    writeWatched_ = writable;
    return Shake::Waiting;
  }
  *words = Carrier().Words(io.bytes < 0 ? io.error : ECONNRESET);
  return Shake::Failed;
}

void Connection::Established(bool noDelay) {
  // With Nagle's algorithm a frame waits for the acknowledgement of the one
  // before, which a server that answers later delays by up to 40 ms, and
  // that wait would be charged to the server.
  const int one = 1;
  if (noDelay) setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Open();
  loop_.Modify(socket_.Get(), EPOLLIN, Word());
  writeWatched_ = false;
  reader_.Reset();
}

void Connection::Close() {
  if (socket_.Valid() && opened_) Carrier().Closed();
  // Deregistered while the descriptor is still open; Reset comes after.
  if (socket_.Valid()) loop_.Remove(socket_.Get());
  socket_.Reset();
  writeWatched_ = opened_ = readWantsWrite_ = writeWantsRead_ = false;
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<uint8_t>().swap(queue_);
  queueSent_ = 0;
  reader_.Reset();
}

void Connection::WatchWrites(bool on) {
  // Skips the loop call when the interest would not change.
  if (writeWatched_ == on) return;
  loop_.Modify(socket_.Get(), EPOLLIN | (on ? EPOLLOUT : 0u), Word());
  writeWatched_ = on;
}

// Meant to be asked before Send, which queues whatever the socket refuses without checking
// kQueueBytes itself.
Connection::Write Connection::Ready(size_t bytes, int* error) {
  if (queueSent_ < queue_.size() && !Flush(error)) return Write::Failed;
  const size_t waiting = queue_.size() - queueSent_;
  // A frame larger than the queue still goes when nothing waits.
  return waiting > 0 && waiting + bytes > kQueueBytes ? Write::Blocked : Write::Done;
}

Connection::Write Connection::Send(std::span<const uint8_t> frame, int* error) {
  const size_t waiting = queue_.size() - queueSent_;
  size_t took = 0;
  // Writing directly while older bytes wait would put this frame ahead of them in the stream.
  if (waiting == 0) {
    const Transport::Io n = Carrier().WriteSome(socket_.Get(), frame);
    loop_.CountSyscall(n.calls);
    if (n.bytes < 0 && n.error != EAGAIN && n.error != EINTR) {
      *error = n.error;
      return Write::Failed;
    }
    took = n.bytes > 0 ? static_cast<size_t>(n.bytes) : 0;
    writeWantsRead_ = n.bytes < 0 && n.wants == Transport::Wants::Readable;
  }
  if (took < frame.size()) {
    // If the socket takes 60 bytes of a 100-byte frame, the last 40 are copied here and Send still
    // returns Done, so the caller must not send the frame again.
    queue_.insert(queue_.end(), frame.begin() + static_cast<std::ptrdiff_t>(took), frame.end());
    WatchWrites(readWantsWrite_ || !writeWantsRead_);
  }
  return Write::Done;
}

bool Connection::Flush(int* error) {
  while (queueSent_ < queue_.size()) {
    const Transport::Io n =
        Carrier().WriteSome(socket_.Get(), std::span<const uint8_t>(queue_).subspan(queueSent_));
    loop_.CountSyscall(n.calls);
    if (n.bytes < 0) {
      if (n.error == EAGAIN || n.error == EINTR) {
        writeWantsRead_ = n.wants == Transport::Wants::Readable;
        break;
      }
      *error = n.error;
      return false;
    }
    writeWantsRead_ = false;
    queueSent_ += static_cast<size_t>(n.bytes);
  }
  // Sent bytes stay at the front of the queue, skipped by queueSent_, until everything has gone;
  // this avoids shifting the remainder after each partial write.
  if (queueSent_ == queue_.size()) {
    queue_.clear();
    queueSent_ = 0;
    if (queue_.capacity() > kQueueBytes) std::vector<uint8_t>().swap(queue_);  // a large frame's room goes back
  }
  if (queueSent_ == queue_.size()) writeWantsRead_ = false;
  // A write that waits for the socket to be readable is retried on that.
  WatchWrites(readWantsWrite_ || (queueSent_ < queue_.size() && !writeWantsRead_));
  return true;
}

