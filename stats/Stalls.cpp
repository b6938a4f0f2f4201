/*
 * Gathers stalls into running sums and a short list of the longest, by noting one, adding another
 * set or taking the difference of two readings. Each of these appends freely to the list and then
 * calls KeepLongest, which restores the order and the cap that LongestNs needs.
 */
#include "Stalls.h"

#include <algorithm>

namespace {

// The longest first, at most `most` of them.
void KeepLongest(std::vector<Stall>& stalls, size_t most) {
  std::stable_sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.ns > b.ns; });
  if (stalls.size() > most) stalls.resize(most);
}

}  // namespace

void Stalls::Note(const Stall& s) {
  ++count;
  totalNs += s.ns;
  longest.push_back(s);
  KeepLongest(longest, kKept);
}

void Stalls::Add(const Stalls& o) {
  count += o.count;
  totalNs += o.totalNs;
  delayedSends += o.delayedSends;
  sendsDue += o.sendsDue;
  for (const Stall& s : o.longest) longest.push_back(s);
  KeepLongest(longest, kKept);
}

Stalls Stalls::Since(const Stalls& earlier, uint64_t from) const {
  auto minus = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  Stalls s;
  s.count = minus(count, earlier.count);
  s.totalNs = minus(totalNs, earlier.totalNs);
  s.delayedSends = minus(delayedSends, earlier.delayedSends);
  s.sendsDue = minus(sendsDue, earlier.sendsDue);
  for (Stall st : longest) {
    if (st.at + st.ns <= from) continue;
    // With `from` at 100, a stall at 80 lasting 50 becomes one at 100 lasting 30.
    if (st.at < from) {  // the part of it after `from`
      st.ns -= from - st.at;
      st.at = from;
    }
    s.longest.push_back(st);
  }
  KeepLongest(s.longest, kKept);
  return s;
}
