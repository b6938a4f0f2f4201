/*
 * Holds the name, type and help of each /metrics family and answers lookups over two constant
 * tables. Rows of the figure table refer to a family by its text, in `metric` or `stepMetric`, and
 * `FamilyNamed` turns that text into the entry here; nothing ties the two at compile time. The
 * lookups scan from the front and return a pointer into static data, valid for the whole run and
 * not to be freed, or null when nothing matches.
 */
#include "Figures.h"

#include <cstring>

namespace {

// Several figures can share one family and differ only by their label: the seven fault rows all
// name frameload_faults_total, told apart by kind="short_header" and the like. A family renamed
// here must be renamed in the rows too, or `FamilyNamed` returns null for them.
constexpr MetricFamily kFamilies[] = {
    {"frameload_connect_attempts_total", "counter", "Connect attempts."},
    {"frameload_connect_failures_total", "counter", "Connect attempts that failed."},
    {"frameload_connect_unfinished_total", "counter",
     "Connect attempts given up before they ended (the run's end, a client that left)."},
    {"frameload_received_frames_total", "counter", "Frames received whole and walked."},
    {"frameload_received_bytes_total", "counter", "Bytes received, frame counts included."},
    {"frameload_records_total", "counter", "Test records that passed every check."},
    {"frameload_unstamped_records_total", "counter", "Good records without this run's stamp."},
    {"frameload_closed_by_server_total", "counter", "Connections the server closed in an orderly way."},
    {"frameload_faults_total", "counter", "Faults found, by kind (each is a log line)."},
    {"frameload_echoes_total", "counter", "Echoes of stamped records, by what they were."},
    {"frameload_echoes_lost", "gauge", "Stamped records skipped by a later echo (a late one is taken back)."},
    {"frameload_echoes_unanswered", "gauge", "Stamped records whose connection ended before their echo."},
    {"frameload_echoes_in_flight", "gauge", "Stamped records on open connections awaiting their echo."},
    {"frameload_sent_frames_total", "counter", "Frames sent."},
    {"frameload_sent_bytes_total", "counter", "Bytes sent, frame counts included."},
    {"frameload_sent_blocked_total", "counter", "Records not sent: the connection could not take them when due."},
    {"frameload_sent_skipped_total", "counter", "Records not sent: their client was not connected."},
    {"frameload_sent_unsent_total", "counter", "Records due before the traffic stopped that were not sent yet."},
    {"frameload_sent_late_total", "counter", "Records sent more than 1 ms after they were due."},
    {"frameload_replies_total", "counter", "A scenario's replies that were not what a request awaited, by why."},
    {"frameload_key_reused_total", "counter",
     "Requests sent while another with the same key awaited its reply (the key field is too narrow)."},
    {"frameload_flooded_total", "counter", "Connections closed for a frame of more faults than a frame may hold."},
    {"frameload_closed_on_failure_total", "counter", "Connections closed because a step (a login) failed."},
    {"frameload_stopped_clients_total", "counter", "Clients a failed step stopped for the rest of the run."},
    {"frameload_reconnects_total", "counter", "Connects again after a connection ended, by what ended it."},
    {"frameload_away_milliseconds_total", "counter", "Time the traffic ran with clients not connected, summed."},
    // By step, in a scenario.
    {"frameload_step_sent_total", "counter", "Records a scenario's step sent."},
    {"frameload_step_answered_total", "counter", "Replies matched to a step's requests."},
    {"frameload_step_timeouts_total", "counter", "Requests of a step whose reply did not come in time."},
    {"frameload_step_check_failures_total", "counter", "Checks a step's replies failed."},
    {"frameload_step_late_total", "counter", "A step's records sent more than 1 ms after they were due."},
    {"frameload_step_lost", "gauge", "A step's requests with no reply: timed out or unanswered."},
    {"frameload_step_late_after_timeout_total", "counter", "A step's replies that came after their time-out."},
    {"frameload_step_key_reused_total", "counter",
     "A step's requests sent while another with the same key awaited its reply."},
    {"frameload_step_closed_on_failure_total", "counter", "Connections a failure of the step closed."},
    {"frameload_step_failed_total", "counter", "A step's requests answered by a record that says they failed."},
    {"frameload_step_stopped_total", "counter", "Clients a failure of the step stopped."},
};

}  // namespace

// The span views the static array, so it stays valid after the call and keeps the order written
// above.
std::span<const MetricFamily> MetricFamilies() { return kFamilies; }

// Matches on which field is meant, not on its value, so no `ClientTotals` object is needed.
// Derived figures are found as well: `&ClientTotals::inFlight` gives a row whose `counter` is
// null.
const Figure* FigureOf(uint64_t ClientTotals::*total) {
  for (const Figure& f : Figures()) {
    if (f.total == total) return &f;
  }
  return nullptr;
}

// Looks at the `threshold` text, which can differ from the row's `key`: "failed_replies" finds the
// row with key "failed", while "failed" finds none. The argument must not be null, since it goes
// to strcmp.
const Figure* FigureNamed(const char* threshold) {
  for (const Figure& f : Figures()) {
    // Rows not judged alone have a null threshold, so the null test must come before strcmp.
    if (f.threshold != nullptr && std::strcmp(f.threshold, threshold) == 0) return &f;
  }
  return nullptr;
}

// The match is exact and case-sensitive, and `name` must not be null: a row's `metric` or
// `stepMetric` can be, so test it before calling.
const MetricFamily* FamilyNamed(const char* name) {
  for (const MetricFamily& m : kFamilies) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}
