#include "CliOptions.h"

#include <QCommandLineParser>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <span>

#include "Report.h"
#include "Settings.h"

namespace {

constexpr char kUsage[] =
    "usage: frameload-cli run [options]\n"
    "       frameload-cli merge REPORT.json... [--report OUT] [--threshold EXPR]...\n"
    "       frameload-cli html REPORT.json [--baseline BASE.json] -o PAGE.html\n"
    "       frameload-cli compare BASE.json NEW.json [--tolerance EXPR]... [--report OUT] [--html PAGE]\n"
    "       frameload-cli search --slo EXPR... [--clients N] [--from TIME] [--to TIME] [--step-time TIME]\n"
    "       frameload-cli scenario check|show FILE\n"
    "       frameload-cli --help | --version\n"
    "\n"
    "A load test of a server of length-prefixed test records, with no window:\n"
    "clients connect, each sends one stamped test record every interval, every\n"
    "frame the server sends back is checked, every echo accounted for and timed.\n";

constexpr char kRunHelp[] =
    "run:\n"
    "  -t, --target HOST:PORT  the server (default 127.0.0.1:6400)\n"
    "  -c, --clients N         clients (default 30)\n"
    "  -i, --interval TIME     one record per client every TIME (default 70ms, at\n"
    "                          least 100us; a bare number is in milliseconds)\n"
    "      --pattern P         when the clients send within an interval: tick (all\n"
    "                          at once, the default), spread (evenly: client k at\n"
    "                          k/N of it) or poisson (random gaps averaging it)\n"
    "      --threads N         I/O threads driving the clients (default: one a core)\n"
    "      --gather TIME       the I/O loops take what falls due or arrives within\n"
    "                          TIME of their last wake in one wake (default 250us;\n"
    "                          0: a wake for every event): fewer wakes, sends up\n"
    "                          to TIME after due (counted from due); an echo's\n"
    "                          arrival is the kernel's time of it either way\n"
    "      --io uring|epoll    what the I/O threads wait on: an io_uring ring (sends\n"
    "                          and reads in batches, the default where the kernel\n"
    "                          offers it) or epoll (the default elsewhere, or with\n"
    "                          FRAMELOAD_IO=epoll in the environment)\n"
    "      --size MIN-MAX      body bytes of each record, drawn uniformly\n"
    "                          (default 1000-1999; at least 40, the stamp)\n"
    "      --scenario FILE     drive a scenario's records and replies instead of the\n"
    "                          test records (YAML or JSON; README says how):\n"
    "                          the interval and pattern start each connection's\n"
    "                          loop; figures step by step\n"
    "      --connect-rate N    connects per second (default: as fast as they complete,\n"
    "                          at most 256 in progress a thread)\n"
    "      --source ADDR[,ADDR...]  local addresses to connect from, the clients spread\n"
    "                          over them (an IPv4 range too: 127.0.0.2-127.0.0.9), for\n"
    "                          more connections than one address's ports allow\n"
    "  -d, --duration TIME     time of figures (default 60s; a bare number is in seconds)\n"
    "      --stage DURATION:CLIENTS[@INTERVAL]  repeatable, in order, instead of\n"
    "                          --clients and --duration: the client count (and the\n"
    "                          interval) move in a straight line from the previous\n"
    "                          stage's to these over DURATION (0s: at once), from 0\n"
    "                          clients; e.g. --stage 30s:1000 --stage 60s:1000@10ms\n"
    "                          --stage 30s:0\n"
    "      --warmup TIME       traffic before the figures start (default 0)\n"
    "      --start-at UNIX_TIME  start the traffic then, to the millisecond\n"
    "                          (e.g. 1765790000.250; at most a day ahead)\n"
    "      --max-frame BYTES   largest frame byte count accepted (default 16777216)\n"
    "      --connect-timeout TIME  longest one connect waits (default 5s; 0: no limit),\n"
    "                          a TLS handshake within it (with 0, at most 10 s)\n"
    "      --tls               the frames inside TLS (also: a target tls://HOST:PORT)\n"
    "      --tls-ca FILE       the CAs the server's certificate must come from (PEM;\n"
    "                          default: the system's)\n"
    "      --tls-cert FILE --tls-key FILE  a client certificate and its key (PEM)\n"
    "      --tls-server-name NAME  the name sent (SNI) and checked in the server's\n"
    "                          certificate (default: the target's host)\n"
    "      --tls-insecure      the server's certificate is not checked (said in the\n"
    "                          summary and the report)\n"
    "      --tls-min 1.2|1.3   the lowest protocol version offered (default 1.2)\n"
    "      --tls-resume        reconnects resume their last session (ticket or id)\n"
    "      --reconnect         a client whose connection ended or whose connect\n"
    "                          failed connects again while the traffic runs\n"
    "      --reconnect-backoff MIN-MAX  its wait: MIN doubled each failed try, at\n"
    "                          most MAX, drawn from half to all of it (100ms-5s)\n"
    "      --churn TIME        each client closes on purpose and connects again\n"
    "                          every TIME, its echoes awaited first\n"
    "      --churn-pattern spread|tick  churn spread over the clients (default) or\n"
    "                          all at once: a storm of reconnects\n"
    "      --log none|faults|all  the log on standard output: fault lines (default),\n"
    "                          none, or everything the window's console shows\n"
    "      --log-format text|json  the exact log lines (default), or one JSON object\n"
    "                          a fault: kind, client, connection, position, size,\n"
    "                          message, time\n"
    "      --log-encoding utf-8|cp949  text lines as UTF-8 (default) or exact bytes\n"
    "      --report FILE       write the JSON report there (- : standard output)\n"
    "      --html FILE         write the HTML report there (charts, tables; opens\n"
    "                          from disk with no network)\n"
    "      --hlog FILE         write the echo latency of every second there as an\n"
    "                          HdrHistogram interval log (microseconds; tags from-write\n"
    "                          and from-due)\n"
    "      --junit FILE        write the thresholds as JUnit XML there (for CI)\n"
    "      --summary-md FILE   write the summary as Markdown there (a CI job's\n"
    "                          step summary)\n"
    "      --threshold EXPR    a condition on the whole run; repeatable:\n"
    "                            LATENCY <|<= VALUE us|ms|s    COUNT ==|<=|<|>=|> N\n"
    "                          e.g. --threshold 'p99<20ms' --threshold lost==0\n"
    "                          (a latency threshold fails when no echo came back,\n"
    "                          or more than 1 % of the intended records have no\n"
    "                          latency). None given: no-server-faults, no figure\n"
    "                          of the problems line above 0 (add it to your own\n"
    "                          with --threshold no-server-faults); --threshold none\n"
    "                          judges nothing. With --scenario, METRIC{step=NAME}\n"
    "                          judges one step (p99{step=login}<50ms), and\n"
    "                          pushes{type=NAME} one pushed type's count\n"
    "      --metrics [ADDR:]PORT  serve Prometheus /metrics there while it runs\n"
    "                          (loopback unless an address is given; 0: any port)\n"
    "      --metrics-hold TIME  keep /metrics up that long after the run, with its\n"
    "                          final figures, for the last scrape (default 0)\n"
    "      --run-id ID         the load test this run is part of: a label on every\n"
    "                          /metrics series, in the report, checked by merge\n"
    "                          (letters, digits, . _ : -; default: made from\n"
    "                          --start-at, else random; merge checks only given ids)\n"
    "      --client-offset N   this machine's first client number in the test:\n"
    "                          ${client} and CSV rows start there (default: in a\n"
    "                          Kubernetes Indexed Job, its index times --clients)\n"
    "  -q, --quiet             no live line\n"
    "\n"
    "TIME: 500us, 70ms, 30s, 2m, 1h. A live line goes to standard error once a\n"
    "second and a summary at the end. Ctrl+C or SIGTERM ends the run early (a\n"
    "second one at once); the report is still written.\n"
    "\n"
    "threshold metrics:\n";

constexpr char kMergeHelp[] =
    "merge: adds the counters and histograms of reports from several machines,\n"
    "gives exact percentiles of all of them, evaluates the thresholds once.\n"
    "      --report FILE       write the merged report there (- : standard output)\n"
    "      --threshold EXPR    as for run (none given: no-server-faults)\n";

constexpr char kHtmlHelp[] =
    "html: draws a report as one HTML page that opens from disk with no network:\n"
    "the run and its thresholds, rates and latency over time, the percentile\n"
    "spectrum, the totals (server faults in red), the clients, the machines.\n"
    "      --baseline FILE     another report, drawn beside in the spectrum\n"
    "  -o, --output FILE       the page (required)\n";

constexpr char kCompareHelp[] =
    "compare: BASE and NEW side by side (percentiles of both latencies, rates,\n"
    "every counter) with the change, and a verdict on tolerances:\n"
    "      --tolerance EXPR    METRIC+AMOUNT (NEW may exceed BASE by at most it) or\n"
    "                          METRIC-AMOUNT (fall below by at most it); AMOUNT a share\n"
    "                          (10%), a latency (2ms) or a count: p99+10%, p50+2ms,\n"
    "                          lost+0, echoed_per_s-5%; repeatable. Defaults: p50, p99\n"
    "                          and p999 +10% (from write and from due), every\n"
    "                          server-fault counter +0; one given\n"
    "                          for a metric replaces its default. A latency within\n"
    "                          the histograms' resolution (1 %) never fails.\n"
    "      --report FILE       write the comparison as JSON (- : standard output)\n"
    "      --html FILE         draw NEW with BASE beside it and the comparison\n"
    "exit codes: 0 every tolerance holds; 1 one failed (named on standard error);\n"
    "2 a usage error or reports that cannot be compared.\n";

constexpr char kSearchHelp[] =
    "search: raises the rate step by step (the interval halved each step, then\n"
    "bisected) until an SLO fails, and reports the highest rate that held and the\n"
    "first that failed, and why. Each step's figures leave out its settling time;\n"
    "its latencies are from due time, so a server that falls behind is seen.\n"
    "  -t, --target HOST:PORT  the server (default 127.0.0.1:6400)\n"
    "  -c, --clients N         clients (default 100); the rate is N / interval\n"
    "      --slo EXPR          a condition each step must meet, as --threshold of run\n"
    "                          (repeatable; at least one): p99<20ms, lost==0\n"
    "      --from TIME         the first step's interval (default 100ms)\n"
    "      --to TIME           the shortest interval tried (default 1ms; from 100us)\n"
    "      --step-time TIME    each step (default 10s), its settling included\n"
    "      --settle TIME       the start of each step left out (default 2s)\n"
    "      --max-steps N       at most this many steps (default 16)\n"
    "      --max-time TIME     and at most this long in all (default 30m)\n"
    "      --pattern P, --threads N, --size MIN-MAX, --gather TIME, --io KIND,\n"
    "      --scenario FILE,\n"
    "      --tls and its options (--tls-ca FILE, ...)\n"
    "                          as for run (the pattern spread by default); every\n"
    "                          SLO, METRIC{step=NAME} too, on latency from due\n"
    "      --report FILE       every step's figures and the answer as JSON\n"
    "      --html FILE         the steps drawn: rate against p99\n"
    "  -q, --quiet             no line per step\n"
    "exit codes: 0 an answer; 1 even the first step failed; 2 a usage error or a\n"
    "client count over the machine's limits (nothing ran); 3 no client could\n"
    "connect; 4 interrupted; 5 the report could not be written; 6 the generator\n"
    "could not keep up before any rate held. Where several hold, the highest.\n";

constexpr char kScenarioHelp[] =
    "scenario check FILE: reads a scenario file and names every error with its\n"
    "line, column and key (exit 2), or says it is good (exit 0).\n"
    "scenario show FILE [--iterations N]: the frames client 0 would send first\n"
    "(its once steps and N iterations of its loop, 2 by default), as annotated\n"
    "hex dumps, field by field.\n";

constexpr char kExitCodes[] =
    "exit codes: 0 every threshold held (or --threshold none); 1 a threshold failed\n"
    "(each is named on standard error); 2 a usage error, an unwritable --report or\n"
    "a client count over the system's limits (nothing ran); 3 no client could\n"
    "connect (or the target's name does not resolve); 4 interrupted by Ctrl+C or\n"
    "SIGTERM; 5 the report could not be written; 6 the generator could not keep\n"
    "up (its figures say nothing of the server). Where several hold, the highest.\n";

// The threshold metrics, one a line, from their table.
std::string MetricsHelp() {
  std::string metrics;
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    std::string name = m.name;
    name.resize(std::max<size_t>(name.size(), 18), ' ');
    metrics += "  " + name + " " + m.meaning + "\n";
  }
  return metrics;
}

// The whole help, or one command's.
std::string HelpText(const std::string& command = "") {
  if (command == "run") {
    return std::string("usage: frameload-cli run [options]\n\n") + kRunHelp + MetricsHelp() + "\n" + kExitCodes;
  }
  if (command == "merge") {
    return std::string("usage: frameload-cli merge REPORT.json... [--report OUT] [--threshold EXPR]...\n\n") +
           kMergeHelp + "\n" + kExitCodes;
  }
  if (command == "html") {
    return std::string("usage: frameload-cli html REPORT.json [--baseline BASE.json] -o PAGE.html\n\n") + kHtmlHelp;
  }
  if (command == "search") {
    return std::string("usage: frameload-cli search --slo EXPR... [options]\n\n") + kSearchHelp + "\nmetrics:\n" +
           MetricsHelp();
  }
  if (command == "scenario") {
    return std::string("usage: frameload-cli scenario check|show FILE\n\n") + kScenarioHelp;
  }
  if (command == "compare") {
    return std::string("usage: frameload-cli compare BASE.json NEW.json [--tolerance EXPR]... [--report OUT] "
                       "[--html PAGE]\n\n") +
           kCompareHelp + "\nmetrics:\n" + MetricsHelp();
  }
  return std::string(kUsage) + "\n" + kRunHelp + MetricsHelp() + "\n" + kMergeHelp + "\n" + kHtmlHelp + "\n" +
         kCompareHelp + "\n" + kSearchHelp + "\n" + kScenarioHelp + "\n" + kExitCodes;
}

CliCommand Usage(std::string* text, const std::string& problem) {
  *text = "frameload-cli: " + problem + "\n(frameload-cli --help tells more)\n";
  return CliCommand::Usage;
}

// One option of a command: its long name, its short one ("" if none), and
// whether it takes a value.
struct OptionName {
  const char* name;
  const char* shortName;
  bool takesValue;
};

constexpr OptionName kRunOptions[] = {
    {"target", "t", true},        {"clients", "c", true},     {"interval", "i", true},  {"size", "", true},
    {"connect-rate", "", true},   {"duration", "d", true},    {"warmup", "", true},     {"start-at", "", true},
    {"max-frame", "", true},      {"connect-timeout", "", true}, {"log", "", true},     {"log-encoding", "", true},
    {"log-format", "", true},     {"report", "", true},       {"threshold", "", true},  {"metrics", "", true},
    {"source", "", true},         {"pattern", "", true},      {"threads", "", true},    {"quiet", "q", false},
    {"hlog", "", true},           {"html", "", true},         {"stage", "", true},      {"junit", "", true},
    {"summary-md", "", true},     {"gather", "", true},       {"scenario", "", true},     {"io", "", true},
    {"reconnect", "", false},     {"reconnect-backoff", "", true}, {"churn", "", true}, {"churn-pattern", "", true},
    {"tls", "", false},           {"tls-ca", "", true},       {"tls-cert", "", true},   {"tls-key", "", true},
    {"tls-server-name", "", true}, {"tls-insecure", "", false}, {"tls-min", "", true},  {"tls-resume", "", false},
    {"metrics-hold", "", true},   {"run-id", "", true},       {"client-offset", "", true},
    {"help", "h", false},
};
constexpr OptionName kMergeOptions[] = {{"report", "", true}, {"threshold", "", true}, {"help", "h", false}};
constexpr OptionName kHtmlOptions[] = {{"baseline", "", true}, {"output", "o", true}, {"help", "h", false}};
constexpr OptionName kSearchOptions[] = {
    {"target", "t", true},    {"clients", "c", true},   {"slo", "", true},       {"from", "", true},
    {"to", "", true},         {"step-time", "", true},  {"settle", "", true},    {"max-steps", "", true},
    {"max-time", "", true},   {"pattern", "", true},    {"threads", "", true},   {"size", "", true},
    {"report", "", true},     {"html", "", true},       {"quiet", "q", false},   {"gather", "", true},
    {"scenario", "", true},   {"io", "", true},
    {"tls", "", false},           {"tls-ca", "", true},       {"tls-cert", "", true},   {"tls-key", "", true},
    {"tls-server-name", "", true}, {"tls-insecure", "", false}, {"tls-min", "", true},  {"tls-resume", "", false},
    {"help", "h", false}};
constexpr OptionName kCompareOptions[] = {
    {"tolerance", "", true}, {"report", "", true}, {"html", "", true}, {"help", "h", false}};

// What QCommandLineParser would say less plainly: an option that is not one
// of `options` (with the nearest that is), or one whose value is missing.
// Empty when the arguments after the command are well formed.
std::string CheckOptions(const QStringList& arguments, std::span<const OptionName> options) {
  auto find = [&options](const std::string& name, bool isShort) -> const OptionName* {
    for (const OptionName& o : options) {
      if (name == (isShort ? o.shortName : o.name) && !name.empty()) return &o;
    }
    return nullptr;
  };
  auto isOption = [&find](const QString& a) {
    const std::string s = a.toStdString();
    if (s.starts_with("--")) return true;
    return s.size() == 2 && s[0] == '-' && find(s.substr(1), true) != nullptr;
  };
  for (qsizetype i = 2; i < arguments.size(); ++i) {
    const std::string a = arguments[i].toStdString();
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && std::isdigit(static_cast<unsigned char>(a[1])))) continue;
    const bool isShort = a[1] != '-';
    const size_t eq = a.find('=');
    const std::string name = a.substr(isShort ? 1 : 2, eq == std::string::npos ? std::string::npos : eq - (isShort ? 1 : 2));
    const OptionName* option = find(name, isShort);
    if (option == nullptr) {
      std::string nearest;
      size_t best = 3;  // farther than 2 edits is no suggestion
      for (const OptionName& o : options) {
        const bool prefix = !name.empty() && std::string(o.name).starts_with(name);
        const size_t d = prefix ? 1 : EditDistance(name, o.name);
        if (d < best) {
          best = d;
          nearest = o.name;
        }
      }
      return "unknown option " + a.substr(0, eq) + (nearest.empty() ? "" : " (did you mean --" + nearest + "?)");
    }
    if (option->takesValue && eq == std::string::npos) {
      const std::string shown = isShort ? "-" + name : "--" + name;
      if (i + 1 >= arguments.size() || isOption(arguments[i + 1])) return shown + " needs a value";
      ++i;
    }
  }
  return "";
}

// "-c10" as "-c 10", for the short options that take a value.
QStringList SplitShortValues(const QStringList& arguments, std::span<const OptionName> options) {
  QStringList out;
  for (const QString& a : arguments) {
    const std::string s = a.toStdString();
    bool split = false;
    if (s.size() > 2 && s[0] == '-' && s[1] != '-') {
      for (const OptionName& o : options) {
        if (o.takesValue && *o.shortName && s[1] == o.shortName[0] && o.shortName[1] == '\0') {
          out << QString::fromStdString(s.substr(0, 2)) << QString::fromStdString(s.substr(s[2] == '=' ? 3 : 2));
          split = true;
          break;
        }
      }
    }
    if (!split) out << a;
  }
  return out;
}

bool Thresholds(const QStringList& values, std::vector<Threshold>* into, std::string* error) {
  for (const QString& v : values) {
    auto t = ParseThreshold(v.toStdString(), error);
    if (!t) return false;
    into->push_back(*t);
  }
  return true;
}

// The thresholds of a run or a merge: as given; none given, the gate of no
// server faults; "none" alone, no gate at all.
bool Gate(const QStringList& values, std::vector<Threshold>* into, std::string* error) {
  if (values.contains("none")) {
    if (values.size() == 1) return true;
    *error = "--threshold none judges nothing: it takes no other threshold";
    return false;
  }
  if (values.isEmpty()) {
    into->push_back(NoServerFaults());
    return true;
  }
  return Thresholds(values, into, error);
}

// "MIN-MAX" body bytes.
bool Sizes(const std::string& text, TrafficSettings* traffic, std::string* error) {
  const auto dash = text.find('-');
  std::optional<int64_t> low, high;
  if (dash != std::string::npos) {
    low = ParseWhole(text.substr(0, dash), 40, 16 * 1024 * 1024 - 12, "--size MIN", error);
    if (low) high = ParseWhole(text.substr(dash + 1), *low, 16 * 1024 * 1024 - 12, "--size MAX", error);
  }
  if (!low || !high) {
    *error = "--size \"" + text + "\": expected MIN-MAX body bytes, 40 <= MIN <= MAX (e.g. 1000-1999)";
    return false;
  }
  traffic->minBody = static_cast<int32_t>(*low);
  traffic->maxBody = static_cast<int32_t>(*high);
  return true;
}

// "ADDR[,ADDR...]", each an IPv4 or IPv6 address or an IPv4 range "A-B".
bool Sources(const std::string& text, std::vector<std::string>* into, std::string* error) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    in_addr first{}, last{};
    in6_addr v6{};
    if (dash != std::string::npos && inet_pton(AF_INET, item.substr(0, dash).c_str(), &first) == 1 &&
        inet_pton(AF_INET, item.substr(dash + 1).c_str(), &last) == 1 && ntohl(last.s_addr) >= ntohl(first.s_addr) &&
        ntohl(last.s_addr) - ntohl(first.s_addr) < 65536) {
      for (uint32_t a = ntohl(first.s_addr); a <= ntohl(last.s_addr); ++a) {
        in_addr one{htonl(a)};
        char name[INET_ADDRSTRLEN];
        into->push_back(inet_ntop(AF_INET, &one, name, sizeof name));
      }
    } else if (inet_pton(AF_INET, item.c_str(), &first) == 1 || inet_pton(AF_INET6, item.c_str(), &v6) == 1) {
      into->push_back(item);
    } else {
      *error = "--source \"" + item + "\": expected an IPv4 or IPv6 address, or an IPv4 range such as "
               "127.0.0.2-127.0.0.9 (at most 65536 addresses)";
      return false;
    }
    at = comma + 1;
  }
  return true;
}

QCommandLineOption Option(const OptionName& o) {
  QStringList names{o.name};
  if (*o.shortName) names.prepend(o.shortName);
  return o.takesValue ? QCommandLineOption(names, "", "v") : QCommandLineOption(names);
}

using namespace std::chrono_literals;

// Reads `given` as a command whose options are `options` and which takes no
// argument of its own: false, with the usage text, when it is not one.
bool ParseCommand(QCommandLineParser& parser, const QStringList& given, std::span<const OptionName> options,
                  std::string* text) {
  const QStringList arguments = SplitShortValues(given, options);
  for (const OptionName& name : options) parser.addOption(Option(name));
  std::string problem = CheckOptions(arguments, options);
  if (problem.empty() && !parser.parse(arguments)) problem = parser.errorText().toStdString();
  if (problem.empty() && parser.positionalArguments().size() > 1) {
    problem = "unexpected argument \"" + parser.positionalArguments()[1].toStdString() + "\"";
  }
  if (!problem.empty()) Usage(text, problem);
  return problem.empty();
}

// --tls and its options (a tls:// target is --tls). Empty, or what is wrong.
std::string TlsOptions(const QCommandLineParser& parser, bool tlsTarget, std::optional<TlsSettings>* tls) {
  auto isSet = [&parser](const char* name) { return parser.isSet(name); };
  auto value = [&parser](const char* name) { return parser.value(name).toStdString(); };
  if (!isSet("tls") && !tlsTarget) {
    for (const char* name : {"tls-ca", "tls-cert", "tls-key", "tls-server-name", "tls-insecure", "tls-min", "tls-resume"}) {
      if (isSet(name)) return std::string("--") + name + " is for --tls (or a tls:// target)";
    }
    return "";
  }
  TlsSettings t;
  for (auto [name, into] : {std::pair{"tls-ca", &t.ca}, std::pair{"tls-cert", &t.cert}, std::pair{"tls-key", &t.key},
                            std::pair{"tls-server-name", &t.serverName}}) {
    *into = value(name);
    if (isSet(name) && into->empty()) return std::string("--") + name + " needs a value";
  }
  if (t.cert.empty() != t.key.empty()) return "--tls-cert and --tls-key go together";
  if (isSet("tls-min")) {
    const std::string v = value("tls-min");
    if (v != "1.2" && v != "1.3") return "--tls-min \"" + v + "\": 1.2 or 1.3";
    t.minVersion = v == "1.3" ? 13 : 12;
  }
  t.insecure = isSet("tls-insecure");
  t.resume = isSet("tls-resume");
  *tls = t;
  return "";
}

// The options of the load that run and search share: the target, the
// clients, the pattern, the I/O threads and the body sizes. Empty, or what
// is wrong.
std::string LoadOptions(const QCommandLineParser& parser, TrafficSettings* traffic, int* clients, Pattern* pattern,
                        int* threads, std::chrono::microseconds* gather, IoKind* io, std::string* scenario,
                        std::optional<TlsSettings>* tls) {
  std::string error;
  auto isSet = [&parser](const char* name) { return parser.isSet(name); };
  auto value = [&parser](const char* name) { return parser.value(name).toStdString(); };
  bool tlsTarget = false;
  if (isSet("target")) {
    std::string target = value("target");
    if (const auto scheme = target.find("://"); scheme != std::string::npos) {
      if (target.substr(0, scheme) != "tls") {
        return "target \"" + target + "\": the one scheme is tls:// (HOST:PORT alone is plain TCP)";
      }
      target.erase(0, scheme + 3);
      tlsTarget = true;
    }
    auto t = ParseTarget(target, &error, false);
    if (!t) return error;
    traffic->host = t->host;
    traffic->port = t->port;
  }
  if (std::string problem = TlsOptions(parser, tlsTarget, tls); !problem.empty()) return problem;
  if (isSet("clients")) {
    auto n = ParseWhole(value("clients"), 1, 100000, "--clients", &error);
    if (!n) return error;
    *clients = static_cast<int>(*n);
  }
  if (isSet("pattern")) {
    auto p = ParsePattern(value("pattern"));
    if (!p) return "--pattern \"" + value("pattern") + "\": tick, spread or poisson";
    *pattern = *p;
  }
  if (isSet("threads")) {
    auto n = ParseWhole(value("threads"), 1, 256, "--threads", &error);
    if (!n) return error;
    *threads = static_cast<int>(*n);
  }
  if (isSet("size") && !Sizes(value("size"), traffic, &error)) return error;
  if (isSet("scenario") && value("scenario").empty()) return "--scenario needs a file";
  *scenario = value("scenario");
  if (isSet("gather")) {
    auto d = ParseDuration(value("gather"), std::chrono::microseconds(1), 0us, std::chrono::microseconds(10'000),
                           "--gather", &error);
    if (!d) return error;
    *gather = *d;
  }
  if (isSet("io")) {
    const auto kind = IoByName(value("io"));
    if (!kind) return "--io \"" + value("io") + "\": uring or epoll";
    std::string why;
    if (*kind == IoKind::Uring && !UringAvailable(&why)) return "--io uring: this kernel refuses the ring (" + why + ")";
    *io = *kind;
  }
  return "";
}

// Whole milliseconds, rounded: the run's clock is in milliseconds.
std::chrono::milliseconds Milliseconds(std::chrono::microseconds d) {
  return std::chrono::milliseconds((d.count() + 500) / 1000);
}

// The run's times: interval, connect rate, duration, warm-up, start, the
// connect time-out. Empty, or what is wrong.
std::string RunTimes(const QCommandLineParser& parser, RunOptions* o) {
  std::string error;
  auto isSet = [&parser](const char* name) { return parser.isSet(name); };
  auto value = [&parser](const char* name) { return parser.value(name).toStdString(); };
  if (isSet("interval")) {
    auto d = ParseDuration(value("interval"), 1ms, 100us, 1h, "--interval", &error);
    if (!d) return error;
    o->traffic.interval = *d;
  }
  if (isSet("connect-rate")) {
    std::string rate = value("connect-rate");
    if (rate.ends_with("/s")) rate.resize(rate.size() - 2);
    char* end = nullptr;
    const double r = std::strtod(rate.c_str(), &end);
    if (rate.empty() || *end != '\0' || !(r > 0) || !std::isfinite(r)) {
      return "--connect-rate \"" + value("connect-rate") + "\": expected connects per second, e.g. 100";
    }
    o->connectRate = r;
  }
  const struct {
    const char* name;
    std::chrono::microseconds bare, low, high;
    std::chrono::milliseconds* into;
  } times[] = {{"duration", 1s, 1ms, std::chrono::hours(24 * 7), &o->duration},
               {"warmup", 1s, 0us, 24h, &o->warmup},
               {"connect-timeout", 1s, 0us, 1h, &o->traffic.connectTimeout},
               {"metrics-hold", 1s, 0us, 1h, &o->metricsHold}};
  for (const auto& t : times) {
    if (!isSet(t.name)) continue;
    auto d = ParseDuration(value(t.name), t.bare, t.low, t.high, (std::string("--") + t.name).c_str(), &error);
    if (!d) return error;
    *t.into = Milliseconds(*d);
  }
  if (isSet("start-at")) {
    char* end = nullptr;
    const std::string s = value("start-at");
    const double at = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(at > 0) || !std::isfinite(at)) {
      return "--start-at \"" + s + "\": expected a Unix time in seconds, e.g. $(( $(date +%s) + 30 ))";
    }
    if (at > static_cast<double>(std::time(nullptr)) + 86400) {
      return "--start-at \"" + s + "\": more than a day ahead (a Unix time in seconds, not milliseconds?)";
    }
    o->startAt = at;
  }
  return "";
}

// Where the run's figures and log go: the files, the log's level, format
// and encoding. Empty, or what is wrong.
std::string RunOutputs(const QCommandLineParser& parser, RunOptions* o) {
  auto isSet = [&parser](const char* name) { return parser.isSet(name); };
  auto value = [&parser](const char* name) { return parser.value(name).toStdString(); };
  o->reportPath = value("report");
  if (isSet("report") && o->reportPath.empty()) return "--report needs a file name (or - for standard output)";
  const bool reportToStdout = o->reportPath == "-";
  for (auto [name, path] : {std::pair{"hlog", &o->hlogPath}, std::pair{"html", &o->htmlPath},
                            std::pair{"junit", &o->junitPath}, std::pair{"summary-md", &o->summaryMdPath}}) {
    *path = value(name);
    if (isSet(name) && path->empty()) return std::string("--") + name + " needs a file name";
  }
  if (isSet("log")) {
    const std::string l = value("log");
    if (l == "none") o->log = LogLevel::None;
    else if (l == "faults") o->log = LogLevel::Faults;
    else if (l == "all") o->log = LogLevel::All;
    else return "--log \"" + l + "\": expected none, faults or all";
    if (reportToStdout && o->log != LogLevel::None) {
      return "--report - and --log " + l + " would share standard output; choose one";
    }
  } else if (reportToStdout) {
    o->log = LogLevel::None;  // standard output carries the report alone
  }
  o->traffic.tickLines = o->log == LogLevel::All;
  if (isSet("log-encoding")) {
    const std::string e = value("log-encoding");
    if (e != "utf-8" && e != "cp949") return "--log-encoding \"" + e + "\": expected utf-8 or cp949";
    o->cp949 = e == "cp949";
  }
  if (isSet("log-format")) {
    const std::string f = value("log-format");
    if (f != "text" && f != "json") return "--log-format \"" + f + "\": expected text or json";
    o->logFormat = f == "json" ? LogFormat::Json : LogFormat::Text;
    if (o->logFormat == LogFormat::Json && o->log == LogLevel::All) {
      return "--log-format json writes the faults; --log all (tick lines) is text only";
    }
  }
  return "";
}

// --stage, in place of --clients, --duration and --connect-rate. Empty, or
// what is wrong.
std::string RunStages(const QCommandLineParser& parser, RunOptions* o) {
  if (!parser.isSet("stage")) return "";
  for (const char* excluded : {"duration", "clients", "connect-rate"}) {
    if (parser.isSet(excluded)) return std::string("--stage and --") + excluded + " exclude each other";
  }
  std::string error;
  uint64_t total = 0;
  int most = 0;
  for (const QString& v : parser.values("stage")) {
    auto stage = ParseStage(v.toStdString(), &error);
    if (!stage) return error;
    o->stages.push_back(*stage);
    total += stage->duration;
    most = std::max(most, stage->clients);
  }
  o->clients = most;
  if (most == 0) return "--stage: no stage asks for a client";
  const uint64_t warmup = static_cast<uint64_t>(o->warmup.count()) * 1'000'000;
  if (total <= warmup) return "--stage: the stages end before the warm-up does";
  o->duration = std::chrono::milliseconds((total - warmup) / 1'000'000);
  return "";
}

// --reconnect, --reconnect-backoff MIN-MAX, --churn TIME, --churn-pattern.
std::string RunReconnects(const QCommandLineParser& parser, RunOptions* o) {
  using std::chrono::milliseconds;
  std::string error;
  o->reconnect = parser.isSet("reconnect");
  if (parser.isSet("reconnect-backoff")) {
    const std::string text = parser.value("reconnect-backoff").toStdString();
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return "--reconnect-backoff: expected MIN-MAX, e.g. 100ms-5s, not \"" + text + "\"";
    auto least = ParseDuration(text.substr(0, dash), 1ms, 1ms, 1h, "--reconnect-backoff", &error);
    if (!least) return error;
    auto most = ParseDuration(text.substr(dash + 1), 1ms, 1ms, 1h, "--reconnect-backoff", &error);
    if (!most) return error;
    if (*most < *least) return "--reconnect-backoff: the most (" + text.substr(dash + 1) + ") is below the least";
    o->backoffLeast = std::chrono::duration_cast<milliseconds>(*least);
    o->backoffMost = std::chrono::duration_cast<milliseconds>(*most);
    if (!o->reconnect) return "--reconnect-backoff is for --reconnect";
  }
  if (parser.isSet("churn")) {
    auto churn = ParseDuration(parser.value("churn").toStdString(), 1s, 10ms, 24h, "--churn", &error);
    if (!churn) return error;
    o->churn = std::chrono::duration_cast<milliseconds>(*churn);
  }
  if (parser.isSet("churn-pattern")) {
    const std::string p = parser.value("churn-pattern").toStdString();
    if (p != "spread" && p != "tick") return "--churn-pattern takes spread or tick, not \"" + p + "\"";
    if (o->churn.count() == 0) return "--churn-pattern is for --churn";
    o->churnTick = p == "tick";
  }
  return "";
}

// --run-id and --client-offset: who this run is in a test of several
// machines. Empty, or what is wrong.
std::string RunIdentity(const QCommandLineParser& parser, RunOptions* o) {
  if (parser.isSet("run-id")) {
    o->runId = parser.value("run-id").toStdString();
    if (!ValidRunId(o->runId)) {
      return "--run-id \"" + o->runId + "\": 1 to 64 letters, digits and . _ : - (it is a label of every series)";
    }
  }
  if (parser.isSet("client-offset")) {
    std::string error;
    const auto n = ParseWhole(parser.value("client-offset").toStdString(), 0, UINT32_MAX, "--client-offset", &error);
    if (!n) return error;
    if (*n + static_cast<uint64_t>(o->clients) > kClientNumbers) {
      return "--client-offset " + std::to_string(*n) + ": with --clients " + std::to_string(o->clients) +
             ", client numbers would pass 4294967295";
    }
    o->clientOffset = static_cast<uint64_t>(*n);
  }
  return "";
}

CliCommand ParseRun(QCommandLineParser& parser, const QStringList& given, RunOptions* o, std::string* text) {
  if (!ParseCommand(parser, given, kRunOptions, text)) return CliCommand::Usage;
  std::string error =
      LoadOptions(parser, &o->traffic, &o->clients, &o->pattern, &o->threads, &o->gather, &o->io, &o->scenarioPath, &o->tls);
  if (error.empty()) error = RunTimes(parser, o);
  if (error.empty() && parser.isSet("source")) Sources(parser.value("source").toStdString(), &o->traffic.sources, &error);
  if (error.empty() && parser.isSet("max-frame")) {
    if (auto n = ParseWhole(parser.value("max-frame").toStdString(), 12, INT32_MAX, "--max-frame", &error)) {
      o->traffic.maxFrame = static_cast<int32_t>(*n);
    }
  }
  if (error.empty()) error = RunOutputs(parser, o);
  if (error.empty()) error = RunStages(parser, o);
  if (error.empty()) error = RunReconnects(parser, o);
  if (error.empty()) Gate(parser.values("threshold"), &o->thresholds, &error);
  if (error.empty() && parser.isSet("metrics")) {
    if (auto where = ParseListenAddress(parser.value("metrics").toStdString(), &error)) {
      o->metrics = *where;
    } else {
      error = "--metrics " + error;
    }
  }
  if (error.empty() && parser.isSet("metrics-hold") && !o->metrics) error = "--metrics-hold needs --metrics";
  if (error.empty()) error = RunIdentity(parser, o);
  if (!error.empty()) return Usage(text, error);
  o->quiet = parser.isSet("quiet");
  return CliCommand::Run;
}

CliCommand ParseMerge(QCommandLineParser& parser, const QStringList& arguments, MergeOptions* o, std::string* text) {
  for (const OptionName& name : kMergeOptions) parser.addOption(Option(name));
  if (const std::string problem = CheckOptions(arguments, kMergeOptions); !problem.empty()) return Usage(text, problem);
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  for (qsizetype i = 1; i < parser.positionalArguments().size(); ++i) {
    o->inputs.push_back(parser.positionalArguments()[i].toStdString());
  }
  if (o->inputs.empty()) return Usage(text, "merge needs at least one report");
  o->reportPath = parser.value("report").toStdString();
  if (parser.isSet("report") && o->reportPath.empty()) return Usage(text, "--report needs a file name (or -)");
  std::string error;
  if (!Gate(parser.values("threshold"), &o->thresholds, &error)) return Usage(text, error);
  return CliCommand::Merge;
}

CliCommand ParseHtml(QCommandLineParser& parser, const QStringList& given, HtmlOptions* o, std::string* text) {
  const QStringList arguments = SplitShortValues(given, kHtmlOptions);
  for (const OptionName& name : kHtmlOptions) parser.addOption(Option(name));
  if (const std::string problem = CheckOptions(arguments, kHtmlOptions); !problem.empty()) return Usage(text, problem);
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  const QStringList inputs = parser.positionalArguments().mid(1);
  if (inputs.size() != 1) return Usage(text, "html takes one report (and --baseline for another)");
  o->input = inputs.front().toStdString();
  o->baseline = parser.value("baseline").toStdString();
  o->output = parser.value("output").toStdString();
  if (parser.isSet("baseline") && o->baseline.empty()) return Usage(text, "--baseline needs a report");
  if (o->output.empty()) return Usage(text, "html needs -o PAGE.html");
  return CliCommand::Html;
}

CliCommand ParseCompare(QCommandLineParser& parser, const QStringList& arguments, CompareOptions* o, std::string* text) {
  for (const OptionName& name : kCompareOptions) parser.addOption(Option(name));
  if (const std::string problem = CheckOptions(arguments, kCompareOptions); !problem.empty()) return Usage(text, problem);
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  const QStringList inputs = parser.positionalArguments().mid(1);
  if (inputs.size() != 2) return Usage(text, "compare takes two reports: BASE.json NEW.json");
  o->base = inputs[0].toStdString();
  o->now = inputs[1].toStdString();
  std::string error;
  for (const QString& v : parser.values("tolerance")) {
    auto t = ParseTolerance(v.toStdString(), &error);
    if (!t) return Usage(text, error);
    o->tolerances.push_back(*t);
  }
  o->reportPath = parser.value("report").toStdString();
  o->htmlPath = parser.value("html").toStdString();
  if (parser.isSet("report") && o->reportPath.empty()) return Usage(text, "--report needs a file name (or -)");
  if (parser.isSet("html") && o->htmlPath.empty()) return Usage(text, "--html needs a file name");
  return CliCommand::Compare;
}

CliCommand ParseSearch(QCommandLineParser& parser, const QStringList& given, SearchOptions* o, std::string* text) {
  if (!ParseCommand(parser, given, kSearchOptions, text)) return CliCommand::Usage;
  std::string error =
      LoadOptions(parser, &o->traffic, &o->clients, &o->pattern, &o->threads, &o->gather, &o->io, &o->scenarioPath, &o->tls);
  if (!error.empty()) return Usage(text, error);
  auto isSet = [&parser](const char* name) { return parser.isSet(name); };
  auto value = [&parser](const char* name) { return parser.value(name).toStdString(); };
  if (!Thresholds(parser.values("slo"), &o->slos, &error)) return Usage(text, error);
  if (o->slos.empty()) return Usage(text, "search needs at least one --slo (e.g. --slo 'p99<20ms' --slo lost==0)");
  for (auto [name, into] : {std::pair{"from", &o->from}, std::pair{"to", &o->to}}) {
    if (!isSet(name)) continue;
    auto d = ParseDuration(value(name), 1ms, 100us, 1h, (std::string("--") + name).c_str(), &error);
    if (!d) return Usage(text, error);
    *into = *d;
  }
  if (o->to > o->from) return Usage(text, "--to is the shortest interval: it cannot be longer than --from");
  for (auto [name, into] : {std::pair{"step-time", &o->stepTime}, std::pair{"settle", &o->settle},
                            std::pair{"max-time", &o->maxTime}}) {
    if (!isSet(name)) continue;
    auto d = ParseDuration(value(name), 1s, 0us, 24h, (std::string("--") + name).c_str(), &error);
    if (!d) return Usage(text, error);
    *into = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  if (o->settle >= o->stepTime) return Usage(text, "--settle must be shorter than --step-time");
  if (isSet("max-steps")) {
    auto n = ParseWhole(value("max-steps"), 1, 1000, "--max-steps", &error);
    if (!n) return Usage(text, error);
    o->maxSteps = static_cast<int>(*n);
  }
  o->reportPath = value("report");
  o->htmlPath = value("html");
  if (isSet("report") && o->reportPath.empty()) return Usage(text, "--report needs a file name");
  if (isSet("html") && o->htmlPath.empty()) return Usage(text, "--html needs a file name");
  o->quiet = isSet("quiet");
  o->traffic.tickLines = false;
  return CliCommand::Search;
}

constexpr OptionName kScenarioOptions[] = {{"iterations", "", true}, {"help", "h", false}};

CliCommand ParseScenario(QCommandLineParser& parser, const QStringList& arguments, ScenarioOptions* o,
                         std::string* text) {
  for (const OptionName& name : kScenarioOptions) parser.addOption(Option(name));
  if (const std::string problem = CheckOptions(arguments, kScenarioOptions); !problem.empty()) return Usage(text, problem);
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  const QStringList rest = parser.positionalArguments().mid(1);
  if (rest.size() != 2 || (rest[0] != "check" && rest[0] != "show")) {
    return Usage(text, "scenario takes check or show, and a file: frameload-cli scenario check FILE");
  }
  o->show = rest[0] == "show";
  o->path = rest[1].toStdString();
  std::string error;
  if (parser.isSet("iterations")) {
    auto n = ParseWhole(parser.value("iterations").toStdString(), 0, 100, "--iterations", &error);
    if (!n) return Usage(text, error);
    o->iterations = static_cast<int>(*n);
  }
  return CliCommand::Scenario;
}

}  // namespace

CliCommand ParseCli(const QStringList& arguments, CliRequest* request, std::string* text) {
  const QString command = arguments.size() > 1 ? arguments[1] : QString();
  if (command == "--help" || command == "-h" || command == "help") {
    *text = HelpText();
    return CliCommand::Help;
  }
  if (command == "--version") {
    *text = "frameload-cli " FRAMELOAD_VERSION "\n";
    return CliCommand::Help;
  }
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const bool wantsHelp = arguments.contains("--help") || arguments.contains("-h");
  if (command == "run") {
    if (wantsHelp) {
      *text = HelpText("run");
      return CliCommand::Help;
    }
    return ParseRun(parser, arguments, &request->run, text);
  }
  const std::pair<const char*, CliCommand> others[] = {
      {"merge", CliCommand::Merge}, {"html", CliCommand::Html}, {"compare", CliCommand::Compare},
      {"search", CliCommand::Search}, {"scenario", CliCommand::Scenario}};
  for (auto [name, which] : others) {
    if (command != name) continue;
    if (wantsHelp) {
      *text = HelpText(name);
      return CliCommand::Help;
    }
    if (which == CliCommand::Merge) return ParseMerge(parser, arguments, &request->merge, text);
    if (which == CliCommand::Html) return ParseHtml(parser, arguments, &request->html, text);
    if (which == CliCommand::Search) return ParseSearch(parser, arguments, &request->search, text);
    if (which == CliCommand::Scenario) return ParseScenario(parser, arguments, &request->scenario, text);
    return ParseCompare(parser, arguments, &request->compare, text);
  }
  if (command.isEmpty()) return Usage(text, "say what to do: run, merge, html, compare, search or scenario");
  return Usage(text, "unknown command \"" + command.toStdString() + "\" (run, merge, html, compare, search or scenario)");
}
