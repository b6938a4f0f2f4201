// Every counted figure of a client's traffic, one row each: where it is
// kept while the client runs, where the report puts it, what people and
// Prometheus call it, what a threshold names it, whether it points at a
// server fault, and whether a measured run counts it from the warm-up's end
// or over the whole run. The report, thresholds, compare's defaults,
// /metrics, the summary, the HTML report and the statistics window all read
// this one table: a new figure is a new row (and its two fields in
// ClientTotals and ClientCounters).
//
// Figures that add several rows up ("faults", "reconnects") or derive from
// them ("failed", "without_latency") are kept by their readers; the rows
// here are single counts.
//
// Plain constant data; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "Counters.h"

// Whether a figure above 0 fails the default gate (no-server-faults), and
// how the gate names it.
enum class Gate : uint8_t {
  None,       // not a server fault
  Alone,      // "lost 12"
  InFaults,   // added into "faults N" (the log's fault lines)
};

// Which stretch of a measured run a figure covers.
enum class Span : uint8_t {
  Rate,      // from the warm-up's end: what sets rates
  WholeRun,  // warm-up included: it points at a fault
};

// Which runs have it: every traffic, frameload-cli's engine only (connects
// timed, reconnects), or a scenario's.
enum class Scope : uint8_t { All, Cli, Scenario };

struct Figure {
  uint64_t ClientTotals::*total;
  Counter ClientCounters::*counter;  // null: derived when the counters are read
  const char* group;      // the report's totals: {"GROUP": {"KEY": n}}; the summary's line
  const char* key;
  const char* label;      // as a person reads it: "short header"
  const char* threshold;  // what thresholds and compare call it (null: not judged alone)
  const char* meaning;    // what it counts: the help of thresholds and of /metrics
  const char* metric;     // its /metrics family (null: not exported), one of MetricFamilies()
  const char* sample;     // its labels in the family ("kind=\"short_header\""), or ""
  const char* stepMetric; // its family by step in a scenario (frameload_step_...), or null
  Gate gate;
  Span span;
  Scope scope;
};

// A /metrics family the rows name: its type ("counter" or "gauge") and help.
struct MetricFamily {
  const char* name;
  const char* type;
  const char* help;
};

namespace figures {
using T = ClientTotals;
using C = ClientCounters;

// The order is the order of every list made from the table: the gate's
// items, the summary's and the HTML report's lines, /metrics.
inline constexpr Figure kFigures[] = {
    // --- connects ---
    {&T::connectAttempts, &C::connectAttempts, "connects", "attempts", "tried", nullptr, "connect attempts",
     "frameload_connect_attempts_total", "", nullptr, Gate::None, Span::WholeRun, Scope::All},
    {&T::connectFailures, &C::connectFailures, "connects", "failures", "connect failures", "connect_failures",
     "connects that failed", "frameload_connect_failures_total", "", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::connectsUnfinished, &C::connectsUnfinished, "connects", "unfinished", "unfinished", nullptr,
     "connects begun that neither ended well nor failed: given up when the run ended or the client left (attempts = "
     "connected + failures + unfinished + in progress)",
     "frameload_connect_unfinished_total", "", nullptr, Gate::None, Span::WholeRun, Scope::Cli},
    {&T::disconnects, &C::disconnects, "connects", "disconnects", "disconnects", nullptr, "disconnect commands",
     nullptr, "", nullptr, Gate::None, Span::Rate, Scope::All},
    // --- received ---
    {&T::framesReceived, &C::framesReceived, "received", "frames", "received", nullptr, "frames received whole and walked",
     "frameload_received_frames_total", "", nullptr, Gate::None, Span::Rate, Scope::All},
    {&T::bytesReceived, &C::bytesReceived, "received", "bytes", "received bytes", nullptr,
     "bytes received, frame counts included", "frameload_received_bytes_total", "", nullptr, Gate::None, Span::Rate,
     Scope::All},
    {&T::records, &C::records, "received", "records", "records", nullptr, "records that passed every check",
     "frameload_records_total", "", nullptr, Gate::None, Span::Rate, Scope::All},
    {&T::unstamped, &C::unstamped, "received", "unstamped", "not of this run", nullptr,
     "good records without this run's stamp", "frameload_unstamped_records_total", "", nullptr, Gate::None, Span::Rate,
     Scope::All},
    {&T::closedByServer, &C::closedByServer, "received", "closed_by_server", "closed by the server", "closed_by_server",
     "connections the server closed", "frameload_closed_by_server_total", "", nullptr, Gate::Alone, Span::WholeRun,
     Scope::All},
    // --- the log's fault lines ---
    {&T::shortHeader, &C::shortHeader, "faults", "short_header", "short header", nullptr,
     "fewer bytes left in a frame than a record header", "frameload_faults_total", "kind=\"short_header\"", nullptr,
     Gate::InFaults, Span::WholeRun, Scope::All},
    {&T::inconsistentHeader, &C::inconsistentHeader, "faults", "inconsistent_header", "inconsistent header", nullptr,
     "record headers whose LengthCheck is not Length - 1", "frameload_faults_total", "kind=\"inconsistent_header\"",
     nullptr, Gate::InFaults, Span::WholeRun, Scope::All},
    {&T::shortBody, &C::shortBody, "faults", "short_body", "short body", nullptr,
     "fewer bytes left in a frame than a record's body", "frameload_faults_total", "kind=\"short_body\"", nullptr,
     Gate::InFaults, Span::WholeRun, Scope::All},
    {&T::foreignRecord, &C::foreignRecord, "faults", "foreign_record", "foreign record", nullptr,
     "records of an unknown type (the connection closed)", "frameload_faults_total", "kind=\"foreign_record\"", nullptr,
     Gate::InFaults, Span::WholeRun, Scope::All},
    {&T::connectionFailures, &C::connectionFailures, "faults", "connection", "connection", nullptr,
     "failures of a connection (#1)", "frameload_faults_total", "kind=\"connection\"", nullptr, Gate::InFaults,
     Span::WholeRun, Scope::All},
    {&T::receiveFailures, &C::receiveFailures, "faults", "receive", "receive", nullptr, "other receive failures (#2)",
     "frameload_faults_total", "kind=\"receive\"", nullptr, Gate::InFaults, Span::WholeRun, Scope::All},
    {&T::unknownFailures, &C::unknownFailures, "faults", "unknown", "unknown", nullptr, "unknown failures (#3)",
     "frameload_faults_total", "kind=\"unknown\"", nullptr, Gate::InFaults, Span::WholeRun, Scope::All},
    // --- echoes (a scenario's replies to its requests) ---
    {&T::matched, &C::matched, "echoes", "matched", "matched", "matched", "echoes matched (a floor: matched>0)",
     "frameload_echoes_total", "result=\"matched\"", "frameload_step_answered_total", Gate::None, Span::Rate,
     Scope::All},
    {&T::lost, &C::lost, "echoes", "lost", "lost", "lost", "stamped records whose echo never came (unanswered included)",
     "frameload_echoes_lost", "", "frameload_step_lost", Gate::Alone, Span::WholeRun, Scope::All},
    {&T::corrupt, &C::corrupt, "echoes", "corrupt", "corrupt", "corrupt",
     "echoes with a sequence never sent on their connection", "frameload_echoes_total", "result=\"corrupt\"", nullptr,
     Gate::Alone, Span::WholeRun, Scope::All},
    {&T::misrouted, &C::misrouted, "echoes", "misrouted", "misrouted", "misrouted", "echoes of another client's records",
     "frameload_echoes_total", "result=\"misrouted\"", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::duplicated, &C::duplicated, "echoes", "duplicated", "duplicated", "duplicated", "echoes that came twice",
     "frameload_echoes_total", "result=\"duplicated\"", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::reordered, &C::reordered, "echoes", "reordered", "reordered", "reordered", "echoes that came after a later one",
     "frameload_echoes_total", "result=\"reordered\"", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::stale, &C::stale, "echoes", "stale", "stale", "stale", "echoes of an earlier connection's records",
     "frameload_echoes_total", "result=\"stale\"", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::unanswered, nullptr, "echoes", "unanswered", "unanswered", "unanswered",
     "of the lost, the ones whose connection ended before their echo", "frameload_echoes_unanswered", "", nullptr,
     Gate::None, Span::WholeRun, Scope::All},
    {&T::warmupAnswered, &C::warmupAnswered, "echoes", "warmup_answered", "answered after the warm-up", nullptr,
     "replies after the warm-up to requests sent in it: the warm-up's, not the figures'", nullptr, "", nullptr,
     Gate::None, Span::WholeRun, Scope::All},
    {&T::inFlight, nullptr, "echoes", "in_flight", "in flight", nullptr,
     "stamped records on open connections awaiting their echo", "frameload_echoes_in_flight", "", nullptr, Gate::None,
     Span::WholeRun, Scope::All},
    // --- sent ---
    {&T::framesSent, &C::framesSent, "sent", "frames", "sent", nullptr, "frames sent", "frameload_sent_frames_total", "",
     "frameload_step_sent_total", Gate::None, Span::Rate, Scope::All},
    {&T::bytesSent, &C::bytesSent, "sent", "bytes", "sent bytes", nullptr, "bytes sent, frame counts included",
     "frameload_sent_bytes_total", "", nullptr, Gate::None, Span::Rate, Scope::All},
    {&T::stampedSent, &C::stampedSent, "sent", "stamped", "stamped", nullptr, "records sent with frameload's stamp",
     nullptr, "", nullptr, Gate::None, Span::Rate, Scope::All},
    {&T::awaitedSent, &C::awaitedSent, "sent", "awaited", "awaiting a reply", nullptr,
     "records sent that await a reply", nullptr, "", nullptr, Gate::None, Span::Rate, Scope::All},
    {&T::sendFailures, &C::sendFailures, "sent", "failures", "send failures", nullptr, "sends that failed", nullptr, "",
     nullptr, Gate::None, Span::WholeRun, Scope::All},
    {&T::blocked, &C::blocked, "sent", "blocked", "blocked", "blocked",
     "records not sent: the connection could not take them when due", "frameload_sent_blocked_total", "", nullptr,
     Gate::Alone, Span::WholeRun, Scope::All},
    {&T::skipped, &C::skipped, "sent", "skipped", "skipped", "skipped", "records not sent: their client was not connected",
     "frameload_sent_skipped_total", "", nullptr, Gate::Alone, Span::WholeRun, Scope::All},
    {&T::unsent, &C::unsent, "sent", "unsent", "unsent", "unsent",
     "records due before the traffic stopped that the sender had not sent (it was behind)",
     "frameload_sent_unsent_total", "", nullptr, Gate::None, Span::WholeRun, Scope::Cli},
    {&T::late, &C::late, "sent", "late", "late", "late",
     "records sent more than 1 ms after they were due (the generator's pace)", "frameload_sent_late_total", "",
     "frameload_step_late_total", Gate::None, Span::Rate, Scope::All},
    // --- a scenario's replies ---
    {&T::timeouts, &C::timeouts, "replies", "timeouts", "time-outs", "timeouts",
     "requests of a scenario whose reply did not come in time", "frameload_replies_total", "result=\"timeout\"",
     "frameload_step_timeouts_total", Gate::Alone, Span::WholeRun, Scope::Scenario},
    {&T::checkFailures, &C::checkFailures, "replies", "check_failures", "check failures", "check_failures",
     "checks a reply of a scenario failed", "frameload_replies_total", "result=\"check_failed\"",
     "frameload_step_check_failures_total", Gate::Alone, Span::WholeRun, Scope::Scenario},
    {&T::unexpected, &C::unexpected, "replies", "unexpected", "unexpected replies", "unexpected",
     "records no request awaited", "frameload_replies_total", "result=\"unexpected\"", nullptr, Gate::Alone,
     Span::WholeRun, Scope::Scenario},
    {&T::unparsable, &C::unparsable, "replies", "unparsable", "unparsable replies", "unparsable",
     "records that did not decode as their type", "frameload_replies_total", "result=\"unparsable\"", nullptr,
     Gate::Alone, Span::WholeRun, Scope::Scenario},
    {&T::lateAfterTimeout, &C::lateAfterTimeout, "replies", "late_after_timeout", "late after their time-out",
     "late_after_timeout", "replies that came after their request's time-out (not timed, answering nothing)",
     "frameload_replies_total", "result=\"late_after_timeout\"", "frameload_step_late_after_timeout_total", Gate::None,
     Span::WholeRun, Scope::Scenario},
    {&T::keyReused, &C::keyReused, "replies", "key_reused", "keys still awaited", "key_reused",
     "requests sent while another with the same key awaited its reply (the key field is too narrow)",
     "frameload_key_reused_total", "", "frameload_step_key_reused_total", Gate::None, Span::WholeRun, Scope::Scenario},
    {&T::flooded, &C::flooded, "replies", "flooded", "flooded", "flooded",
     "connections closed for a frame of more faults than a frame may hold", "frameload_flooded_total", "", nullptr,
     Gate::Alone, Span::WholeRun, Scope::Scenario},
    {&T::closedOnFailure, &C::closedOnFailure, "replies", "closed_on_failure", "closed after a failed step",
     "closed_on_failure", "connections closed because a step failed (a once step such as a login, or on_failure)",
     "frameload_closed_on_failure_total", "", "frameload_step_closed_on_failure_total", Gate::None, Span::WholeRun,
     Scope::Scenario},
    {&T::failed, &C::failed, "replies", "failed", "failed replies", "failed_replies",
     "steps that failed by name: requests answered by a record that says they failed (an error reply: `or` ... "
     "`failed`), and records a Lua hook could not make (`hook`)",
     "frameload_replies_total", "result=\"failed\"", "frameload_step_failed_total", Gate::Alone, Span::WholeRun,
     Scope::Scenario},
    {&T::stopped, &C::stopped, "replies", "stopped", "clients stopped", "stopped",
     "clients a failed step stopped for the rest of the run (on_failure: stop)", "frameload_stopped_clients_total", "",
     "frameload_step_stopped_total", Gate::None, Span::WholeRun, Scope::Scenario},
    // --- reconnects ---
    {&T::reconnectsClosed, &C::reconnectsClosed, "reconnects", "closed", "closed", nullptr,
     "reconnects after the server closed", "frameload_reconnects_total", "cause=\"closed\"", nullptr, Gate::None,
     Span::WholeRun, Scope::Cli},
    {&T::reconnectsReset, &C::reconnectsReset, "reconnects", "reset", "reset", nullptr,
     "reconnects after a reset, a refused frame or a failed send", "frameload_reconnects_total", "cause=\"reset\"",
     nullptr, Gate::None, Span::WholeRun, Scope::Cli},
    {&T::reconnectsTimeout, &C::reconnectsTimeout, "reconnects", "timeout", "timeout", nullptr,
     "reconnects after a connect timed out", "frameload_reconnects_total", "cause=\"timeout\"", nullptr, Gate::None,
     Span::WholeRun, Scope::Cli},
    {&T::reconnectsRefused, &C::reconnectsRefused, "reconnects", "refused", "refused", nullptr,
     "reconnects after a connect failed", "frameload_reconnects_total", "cause=\"refused\"", nullptr, Gate::None,
     Span::WholeRun, Scope::Cli},
    {&T::reconnectsChurn, &C::reconnectsChurn, "reconnects", "churn", "churn", nullptr, "reconnects after a churn",
     "frameload_reconnects_total", "cause=\"churn\"", nullptr, Gate::None, Span::WholeRun, Scope::Cli},
    {&T::reconnectsFailed, &C::reconnectsFailed, "reconnects", "failed", "failed", nullptr,
     "reconnects after a failed once step closed the connection", "frameload_reconnects_total", "cause=\"failed\"",
     nullptr, Gate::None, Span::WholeRun, Scope::Cli},
    {&T::awayMs, &C::awayMs, "reconnects", "away_ms", "away (ms, all clients)", nullptr,
     "time the traffic ran with clients not connected, summed (ms)", "frameload_away_milliseconds_total", "", nullptr,
     Gate::None, Span::WholeRun, Scope::Cli},
};

}  // namespace figures

constexpr std::span<const Figure> Figures() { return figures::kFigures; }

// The counter that keeps `total` while the client runs (null: derived).
constexpr Counter ClientCounters::*CounterOf(uint64_t ClientTotals::*total) {
  for (const Figure& f : figures::kFigures) {
    if (f.total == total) return f.counter;
  }
  return nullptr;
}

std::span<const MetricFamily> MetricFamilies();
const MetricFamily* FamilyNamed(const char* name);
// The row of a figure's field, or null.
const Figure* FigureOf(uint64_t ClientTotals::*total);
// The row a threshold names, or null.
const Figure* FigureNamed(const char* threshold);
