#include "ConnectionLife.h"

#include <algorithm>

ConnectionLife::ConnectionLife(const EngineSettings& settings, Schedule& schedule, std::vector<uint32_t> numbers,
                               uint64_t seed, Hands& hands)
    : settings_(settings),
      staged_(!settings.profile.Empty()),
      schedule_(schedule),
      numbers_(std::move(numbers)),
      hands_(hands),
      random_(seed),
      links_(numbers_.size()) {}

// --- commands ---

void ConnectionLife::StartConnects(uint64_t start, std::optional<double> rate) {
  for (uint32_t slot = 0; slot < links_.size(); ++slot) {
    const uint64_t at = rate ? start + static_cast<uint64_t>(numbers_[slot] * 1e9 / *rate) : start;
    links_[slot].state = Link::State::Connecting;
    hands_.Connect(slot, at);
  }
}

void ConnectionLife::StartTraffic(uint64_t start) {
  traffic_ = true;
  Run(start);
  const EngineSettings::Reconnect& r = settings_.reconnect;
  if (r.enabled && !staged_) {
    // Clients whose first connect failed come back too.
    for (uint32_t slot = 0; slot < links_.size(); ++slot) {
      if (links_[slot].state == Link::State::Closed) Lost(slot, links_[slot].cause, start);
    }
  }
  if (r.churn.count() > 0) {
    const uint64_t period = static_cast<uint64_t>(r.churn.count()) * 1'000'000;
    const double n = settings_.clients;
    for (uint32_t slot = 0; slot < links_.size(); ++slot) {
      const double share = r.churnTick ? 1.0 : (numbers_[slot] + 1) / n;
      churns_.push({start + static_cast<uint64_t>(share * static_cast<double>(period)), slot});
    }
  }
}

void ConnectionLife::StopTraffic(uint64_t now) {
  for (uint32_t slot = 0; slot < links_.size(); ++slot) Back(slot, now);  // time away ends with the traffic
  traffic_ = false;
  retries_ = {};
  churns_ = {};
}

void ConnectionLife::DisconnectAll() {
  leaving_.clear();
  for (uint32_t slot = 0; slot < links_.size(); ++slot) hands_.Disconnect(slot);
}

// --- the clock ---

void ConnectionLife::Run(uint64_t now) {
  Retries(now);
  Churns(now);
  while (const auto change = schedule_.TakeChange(now)) {
    if (change->join) {
      Join(change->slot, now);
    } else {
      Leave(change->slot, now);
    }
  }
  DrainLeavers(now);
}

uint64_t ConnectionLife::NextWake() const {
  uint64_t at = schedule_.NextChange();
  if (!leaving_.empty()) at = std::min(at, links_[leaving_.front()].leaveBy);
  if (!retries_.empty()) at = std::min(at, retries_.top().at);
  if (!churns_.empty()) at = std::min(at, churns_.top().at);
  return at;
}

// A client that joins sends from its next round once it is connected. In a
// staged run it connects now; in a constant one it connected before the
// traffic, and one whose connect failed has its records counted skipped.
void ConnectionLife::Join(uint32_t slot, uint64_t now) {
  Link& link = links_[slot];
  if (link.stopped) return;  // for the rest of the run
  switch (link.state) {
    case Link::State::Open:
      schedule_.Begin(slot, now);
      break;
    case Link::State::Connecting:
      break;  // it begins when its connect ends
    case Link::State::Idle:
    case Link::State::Closed:
      if (!staged_) {
        schedule_.Begin(slot, now);
        break;
      }
      link.state = Link::State::Connecting;
      hands_.Connect(slot, now);
      break;
  }
}

// A client that leaves stops sending; it disconnects once the echoes it
// awaits are in, or after kLeaveDrainNs.
void ConnectionLife::Leave(uint32_t slot, uint64_t now) {
  schedule_.Halt(slot);
  Back(slot, now);  // away while wanted only
  Link& link = links_[slot];
  if (link.state == Link::State::Open) {
    link.leaveBy = now + kLeaveDrainNs;
    leaving_.push_back(slot);  // every leaver waits as long: the list stays in deadline order
  } else if (link.state == Link::State::Connecting) {
    hands_.Disconnect(slot);
  }
}

void ConnectionLife::DrainLeavers(uint64_t now) {
  std::erase_if(leaving_, [&](uint32_t slot) {
    Link& link = links_[slot];
    if (link.state != Link::State::Open) return (link.churning = false, true);
    if (!link.churning && schedule_.Wanted(slot)) return true;
    if (hands_.InFlight(slot) > 0 && now < link.leaveBy) return false;
    if (!link.churning) {
      hands_.Disconnect(slot);
      return true;
    }
    // Churn: closed on purpose (no line: nothing failed), and back at once.
    link.churning = false;
    hands_.Close(slot);
    if (!traffic_ || !schedule_.Wanted(slot) || hands_.Abandoned()) return true;
    link.cause = Cause::Churn;
    Reconnect(slot);
    link.awaySince = now;
    hands_.Connect(slot, now);
    return true;
  });
}

void ConnectionLife::Retries(uint64_t now) {
  while (!retries_.empty() && retries_.top().at <= now) {
    const Timer t = retries_.top();
    retries_.pop();
    Link& link = links_[t.slot];
    if (link.retryAt != t.at) continue;
    link.retryAt = 0;
    if (!traffic_ || !schedule_.Wanted(t.slot) || link.state != Link::State::Closed || hands_.Abandoned()) {
      Back(t.slot, now);
      continue;
    }
    Reconnect(t.slot);
    hands_.Connect(t.slot, now);
  }
}

// Clients whose churn is due stop sending and close once their echoes are
// in (DrainLeavers), then connect again.
void ConnectionLife::Churns(uint64_t now) {
  const uint64_t period = static_cast<uint64_t>(settings_.reconnect.churn.count()) * 1'000'000;
  while (!churns_.empty() && churns_.top().at <= now) {
    const Timer t = churns_.top();
    churns_.pop();
    churns_.push({t.at + period, t.slot});
    Link& link = links_[t.slot];
    if (link.state != Link::State::Open || link.churning || !schedule_.Wanted(t.slot)) continue;
    schedule_.Halt(t.slot);
    link.churning = true;
    link.leaveBy = now + kLeaveDrainNs;
    leaving_.push_back(t.slot);
  }
}

// Its next attempt connects again, for its link's cause.
void ConnectionLife::Reconnect(uint32_t slot) {
  links_[slot].reconnecting = true;
  links_[slot].state = Link::State::Connecting;
}

// The client is connected again, or the traffic ended: its time away ends.
void ConnectionLife::Back(uint32_t slot, uint64_t now) {
  Link& link = links_[slot];
  if (link.awaySince == 0) return;
  hands_.Away(slot, now > link.awaySince ? now - link.awaySince : 0);
  link.awaySince = 0;
}

// --- what happened ---

void ConnectionLife::Attempting(uint32_t slot, uint64_t now) {
  Link& link = links_[slot];
  link.attemptAt = now;
  if (!link.reconnecting) return;
  link.reconnecting = false;
  hands_.Reconnecting(slot, link.cause);
}

uint64_t ConnectionLife::Connected(uint32_t slot, uint64_t now) {
  Link& link = links_[slot];
  Back(slot, now);
  link.state = Link::State::Open;
  return ++link.connections;
}

void ConnectionLife::ConnectFailed(uint32_t slot, bool timedOut, uint64_t now) {
  links_[slot].state = Link::State::Closed;
  Lost(slot, timedOut ? Cause::Timeout : Cause::Refused, now);
}

void ConnectionLife::Ready(uint32_t slot, uint64_t now) {
  if (schedule_.Started() && schedule_.Wanted(slot)) schedule_.Begin(slot, now);
}

bool ConnectionLife::Closed(uint32_t slot) {
  Link& link = links_[slot];
  const bool wasOpen = link.state == Link::State::Open;
  if (link.state != Link::State::Idle) link.state = Link::State::Closed;
  link.reconnecting = false;  // a reconnect asked for and not begun is none
  return wasOpen;
}

void ConnectionLife::Lost(uint32_t slot, Cause cause, uint64_t now, bool always) {
  Link& link = links_[slot];
  link.cause = cause;
  const EngineSettings::Reconnect& r = settings_.reconnect;
  if (!(r.enabled || always) || !traffic_ || !schedule_.Wanted(slot) || hands_.Abandoned()) {
    Back(slot, now);
    return;
  }
  if (link.awaySince == 0) link.awaySince = now;
  const uint64_t least = static_cast<uint64_t>(r.least.count()) * 1'000'000;
  const uint64_t most = std::max(least, static_cast<uint64_t>(r.most.count()) * 1'000'000);
  uint64_t backoff = least;
  for (uint32_t k = 0; k < link.backoffs && backoff < most; ++k) backoff *= 2;
  backoff = std::min(backoff, most);
  ++link.backoffs;
  // Jitter: between half the backoff and all of it, so that clients lost
  // together do not all come back together.
  backoff = backoff / 2 + (backoff > 1 ? random_() % (backoff - backoff / 2) : 0);
  link.retryAt = now + std::max<uint64_t>(backoff, 1);
  retries_.push({link.retryAt, slot});
}

void ConnectionLife::Stop(uint32_t slot) {
  links_[slot].stopped = true;
  schedule_.Halt(slot);
}
