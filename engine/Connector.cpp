#include "Connector.h"

#include <sys/socket.h>

#include "Stamp.h"

Connector::Connector(Settings settings, const std::vector<NetAddress>& targets, std::vector<Connection>& connections,
                     Outcome& outcome)
    : settings_(std::move(settings)),
      targets_(targets),
      connections_(connections),
      outcome_(outcome),
      attempts_(connections.size()) {}

void Connector::Ask(uint32_t slot, uint32_t number, uint64_t notBefore) {
  Attempt& a = attempts_[slot];
  if (abandoned_ || a.state != State::Idle) return;
  a.state = State::Asked;
  a.number = number;
  asked_.push_back({slot, notBefore});
}

bool Connector::Drop(uint32_t slot) {
  Attempt& a = attempts_[slot];
  const bool inProgress = a.state == State::InProgress;
  if (inProgress) --inProgress_;
  a.state = State::Idle;  // a queued ask of it is skipped when its turn comes
  return inProgress;
}

uint64_t Connector::NextWake() const {
  uint64_t at = deadlines_.empty() ? UINT64_MAX : deadlines_.front().at;
  // At the limit an ask sets no wake time, since it cannot start until a connect ends.
  if (!abandoned_ && !asked_.empty() && inProgress_ < kInProgress) at = std::min(at, asked_.front().notBefore);
  return at;
}

// Deadlines go first, so that the places they free can be taken by waiting asks in the same call.
void Connector::Run(uint64_t now) {
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    const Deadline d = deadlines_.front();
    deadlines_.pop_front();
    Attempt& a = attempts_[d.slot];
    // A deadline is not removed when its connect ends: one with serial 3 is ignored once the slot
    // is on attempt 4.
    if (a.state != State::InProgress || a.serial != d.serial) continue;  // ended before its time
    if (a.shakeFrom != 0) {  // it was reached: the handshake took too long
      Fail(d.slot, HandshakeTimedOutWords(), true);
      continue;
    }
    connections_[d.slot].Close();
    a.lastError = ETIMEDOUT;
    if (++a.address < targets_.size()) {
      TryAddresses(d.slot);
    } else {
      Fail(d.slot, ConnectTimedOutWords());
    }
  }
  // Only the front is looked at: with the front due at 500 and the next at 100, neither starts at
  // 200.
  while (!abandoned_ && !asked_.empty() && inProgress_ < kInProgress && asked_.front().notBefore <= now) {
    const uint32_t slot = asked_.front().slot;
    asked_.pop_front();
    if (attempts_[slot].state == State::Asked) Start(slot);
  }
}

void Connector::Start(uint32_t slot) {
  Attempt& a = attempts_[slot];
  a.state = State::InProgress;
  ++inProgress_;
  ++a.serial;
  a.address = 0;
  a.lastError = 0;
  a.shakeFrom = 0;
  outcome_.Attempting(slot);
  TryAddresses(slot);
}

// Tries the slot's current address and the ones after it until a connect
// is under way or done; the last failure ends the attempt.
void Connector::TryAddresses(uint32_t slot) {
  Attempt& a = attempts_[slot];
  Connection& connection = connections_[slot];
  for (; a.address < targets_.size(); ++a.address) {
    const NetAddress& target = targets_[a.address];
    UniqueFd socket(::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()) return Fail(slot, SocketErrorWords(errno));
    if (!settings_.sources.empty()) {
      // With 3 sources, client 7 binds to sources[1], whichever address is tried.
      a.lastError = BindToSource(socket.Get(), settings_.sources[a.number % settings_.sources.size()], target);
      if (a.lastError != 0) continue;
    }
    const bool done = connect(socket.Get(), target.get(), target.length) == 0;
    // A connect interrupted by a signal goes on in the background, so EINTR is awaited like
    // EINPROGRESS.
    if (done || errno == EINPROGRESS || errno == EINTR) {
      connection.TakeConnecting(std::move(socket));
      if (settings_.timeout.count() > 0) {
        const auto ns = static_cast<uint64_t>(std::chrono::nanoseconds(settings_.timeout).count());
        deadlines_.push_back({StampClock() + ns, slot, a.serial});
      }
      if (done) Shake(slot);
      return;
    }
    a.lastError = errno;
  }
  // lastError is still 0 here only when there was no address to try.
  Fail(slot, SocketErrorWords(a.lastError != 0 ? a.lastError : EADDRNOTAVAIL));
}

void Connector::Ready(uint32_t slot) {
  Attempt& a = attempts_[slot];
  if (a.state != State::InProgress) return;
  if (a.shakeFrom != 0) return Shake(slot);
  Connection& connection = connections_[slot];
  int error = 0;
  socklen_t length = sizeof error;
  // A socket turns writable whether its connect succeeded or failed; SO_ERROR tells which.
  if (getsockopt(connection.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) return Shake(slot);
  a.lastError = error;
  connection.Close();
  ++a.address;
  TryAddresses(slot);
}

// The TCP connect of `slot` ended well: its transport's handshake, as far
// as it goes now. It ends the connect when done or failed.
void Connector::Shake(uint32_t slot) {
  Attempt& a = attempts_[slot];
  // Set on the first call only, so that later calls keep the start time and add no second
  // deadline.
  if (a.shakeFrom == 0) {
    a.shakeFrom = StampClock();
    // Every deadline is then this long: the queue stays in time order.
    if (settings_.timeout.count() == 0 && connections_[slot].Handshakes()) {
      deadlines_.push_back({a.shakeFrom + kUnboundedHandshakeNs, slot, a.serial});
    }
  }
  std::string words;
  switch (connections_[slot].Handshake(&words)) {
    case Connection::Shake::Waiting:
      return;
    case Connection::Shake::Failed:
      return Fail(slot, words, true);
    case Connection::Shake::Done:
      break;
  }
  // At least 1, because 0 tells the Outcome that the transport has no handshake.
  const uint64_t took = connections_[slot].Handshakes() ? std::max<uint64_t>(StampClock() - a.shakeFrom, 1) : 0;
  Ended(slot);
  outcome_.Connected(slot, took);
}

void Connector::ForgetAsked() {
  for (const Asked& a : asked_) {
    // An entry left from before a Drop may name a slot already in progress, which must keep its
    // state and its count.
    if (attempts_[a.slot].state == State::Asked) attempts_[a.slot].state = State::Idle;
  }
  asked_.clear();
}

void Connector::Abandon() {
  if (abandoned_) return;
  // Set before the failures are reported, so that an Ask made from ConnectFailed is turned away.
  abandoned_ = true;
  asked_.clear();
  deadlines_.clear();
  for (uint32_t slot = 0; slot < attempts_.size(); ++slot) {
    if (attempts_[slot].state == State::InProgress) {
      connections_[slot].Close();
      Fail(slot, ConnectAbandonedWords());
    }
  }
}

void Connector::Ended(uint32_t slot) {
  Attempt& a = attempts_[slot];
  if (a.state == State::InProgress) --inProgress_;
  a.state = State::Idle;
  a.shakeFrom = 0;
}

void Connector::Fail(uint32_t slot, const std::string& words, bool handshake) {
  connections_[slot].Close();
  // The slot is Idle again before the Outcome hears of it, so a new Ask from that call is
  // accepted.
  Ended(slot);
  outcome_.ConnectFailed(slot, words, handshake);
}
