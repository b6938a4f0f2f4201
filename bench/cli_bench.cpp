// cli-bench: frameload-cli, the built program, at scale against the
// reference server (echo, one thread), each figure beside bare-client, a
// client of the same engine shape that does nothing but send and time
// (bench/bare_client.cpp), run the same way in the same bench:
// - 1,000 clients at 70 ms, spread and tick;
// - 10,000 clients at 1 s and at 70 ms, spread;
// - at 1,000 clients at 70 ms and 10,000 at 1 s, the io_uring loop (the
//   default) beside the epoll loop (--io epoll);
// - the highest rate one I/O thread holds on each loop and bare-client's;
// - 19,000 clients (about what the descriptor limit allows here) at 1 s;
// - 100 clients at 1 ms and at 0.1 ms: how late sends leave;
// - CPU and memory as the clients grow, which scripts/bench also plots;
// - examples/memcached against Debian's memcached beside the echo traffic;
// - TLS 1.3 beside plain TCP: 1,000 clients at 70 ms, handshakes a second
//   (full and resumed) beside what `openssl s_time` reaches against the
//   same server, 10,000 clients at 1 s.
// Both programs start their traffic at a set time after connecting; CPU is
// read over the traffic (its first and last second left out), memory in its
// middle, and the peak beside it. Both get one I/O thread and the server
// (one thread) the other core.
// Prints table rows for scripts/bench, and "COST|clients|cpu|MiB" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Histogram.h"
#include "Report.h"

namespace {

using namespace bench;

std::string Ms(uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000);
  return text;
}

std::string Text(const char* format, auto... values) {
  char text[400];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

struct Outcome {
  double cpu = 0;      // % of one core over the traffic, its first and last second left out
  double mib = 0;      // resident memory in the middle of the traffic
  double peakMib = 0;  // the most resident at any time (the end's report included)
  double mibEarly = 0, mibLate = 0;  // resident a quarter and three quarters into the traffic
  int fdsEarly = 0, fdsLate = 0;     // open descriptors then
  std::string out;     // what it printed on standard output
};

double WallNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void SleepUntil(double wall) {
  const double left = wall - WallNow();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// CPU seconds (user + system) of a process so far.
double CpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int DescriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

long ResidentKiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `args` to its end, its standard output kept, its standard error
// dropped. Its traffic runs from `start` (Unix time) for `seconds`: CPU is
// read from the kernel one second into it and one second before its end,
// memory in its middle.
Outcome RunProgram(std::vector<std::string> args, double start, double seconds) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome o;
  std::thread sampler([&] {
    SleepUntil(start + 1);
    const double cpu0 = CpuOf(pid), t0 = WallNow();
    SleepUntil(start + seconds / 4);
    o.mibEarly = static_cast<double>(ResidentKiBOf(pid)) / 1024;
    o.fdsEarly = DescriptorsOf(pid);
    SleepUntil(start + seconds / 2);
    o.mib = static_cast<double>(ResidentKiBOf(pid)) / 1024;
    SleepUntil(start + seconds * 3 / 4);
    o.mibLate = static_cast<double>(ResidentKiBOf(pid)) / 1024;
    o.fdsLate = DescriptorsOf(pid);
    SleepUntil(start + seconds - 1);
    o.cpu = (CpuOf(pid) - cpu0) / (WallNow() - t0) * 100;
  });
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) o.out.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  sampler.join();
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  o.peakMib = static_cast<double>(usage.ru_maxrss) / 1024;
  return o;
}

struct Run {
  int clients;
  std::string interval;  // as --interval takes it
  uint64_t intervalUs;
  std::string pattern;
  double seconds;
};

struct Measured {
  Outcome cli, bare;
  Report report;
  int bareConnected = 0;
  uint64_t bareP50 = 0, bareP99 = 0;
  double bareLate = 0;
  uint64_t bareWakes = 0, bareSyscalls = 0, bareEchoes = 0;
};

// Time enough for the connects before the traffic starts.
double ConnectAllowance(int clients) { return 1.0 + clients / 4000.0; }

Measured Measure(const Run& run) {
  Server echo("echo");
  const std::string path = "/tmp/frameload-cli-bench.json";
  Measured m;
  double start = WallNow() + ConnectAllowance(run.clients);
  m.cli = RunProgram({FRAMELOAD_CLI_PATH, "run", "--target", "127.0.0.1:" + std::to_string(echo.Port()), "--clients",
                      std::to_string(run.clients), "--interval", run.interval, "--pattern", run.pattern, "--duration",
                      std::to_string(run.seconds), "--threads", "1", "--connect-timeout", "30s", "--log", "none",
                      "--quiet", "--report", path, "--start-at", Text("%.3f", start)},
                     start, run.seconds);
  std::string error;
  auto report = ReadReport(path, &error);
  if (!report) {
    std::fprintf(stderr, "cli-bench: %s\n", error.c_str());
    std::abort();
  }
  m.report = *report;
  start = WallNow() + ConnectAllowance(run.clients);
  m.bare = RunProgram({BARE_CLIENT_PATH, std::to_string(echo.Port()), std::to_string(run.clients),
                       std::to_string(run.intervalUs), run.pattern, std::to_string(run.seconds), "1",
                       Text("%.3f", start)},
                      start, run.seconds);
  unsigned long long p50 = 0, p99 = 0, wakes = 0, syscalls = 0, echoes = 0;
  std::sscanf(m.bare.out.c_str(), "connected %d p50_us %llu p99_us %llu late_share %lf wakes %llu syscalls %llu echoes %llu",
              &m.bareConnected, &p50, &p99, &m.bareLate, &wakes, &syscalls, &echoes);
  m.bareP50 = p50;
  m.bareP99 = p99;
  m.bareWakes = wakes;
  m.bareSyscalls = syscalls;
  m.bareEchoes = echoes;
  return m;
}

// frameload-cli alone, with `extra` arguments, against `server`; the
// traffic starts `allowance` s after it (0: ConnectAllowance's).
Outcome MeasureCli(const Run& run, uint16_t port, const std::vector<std::string>& extra, Report* report,
                   double allowance = 0) {
  const std::string path = "/tmp/frameload-cli-bench.json";
  const double start = WallNow() + (allowance > 0 ? allowance : ConnectAllowance(run.clients));
  std::vector<std::string> args{FRAMELOAD_CLI_PATH, "run", "--target", "127.0.0.1:" + std::to_string(port),
                                "--clients", std::to_string(run.clients), "--interval", run.interval, "--pattern",
                                run.pattern, "--duration", std::to_string(run.seconds), "--threads", "1",
                                "--connect-timeout", "30s", "--log", "none", "--quiet", "--report", path,
                                "--start-at", Text("%.3f", start)};
  args.insert(args.end(), extra.begin(), extra.end());
  const Outcome o = RunProgram(args, start, run.seconds);
  std::string error;
  auto read = ReadReport(path, &error);
  if (!read) {
    std::fprintf(stderr, "cli-bench: %s\n", error.c_str());
    std::abort();
  }
  *report = *read;
  return o;
}

// A scenario's run in a few words: CPU, memory, answers, failures, p99.
std::string Said(const Report& r, const Outcome& o) {
  return Text("%.1f%% of a core; %.1f MiB (peak %.1f); %llu answered, %llu failed; p99 %s", o.cpu, o.mib, o.peakMib,
              static_cast<unsigned long long>(r.totals.matched),
              static_cast<unsigned long long>(r.totals.timeouts + r.totals.checkFailures + r.totals.lost),
              Ms(r.latency.Percentile(99)).c_str());
}

// A login-then-request/reply scenario beside the built-in echo traffic, on
// the same server with the same clients and bodies: CPU and memory.
void ScenarioRows() {
  const Run run{10000, "1s", 1000000, "spread", 15};
  Server echo("echo");
  Report builtIn, scenario;
  const Outcome a = MeasureCli(run, echo.Port(), {}, &builtIn);
  const Outcome b = MeasureCli(run, echo.Port(), {"--scenario", FRAMELOAD_SOURCE_DIR "/bench/login-echo.yaml"}, &scenario);
  bench::Row("10,000 clients, 1 s, spread (15 s): a login, then requests and replies matched by id, checked",
             Said(scenario, b), "built-in echo: " + Said(builtIn, a),
             Text("CPU %.2f x (%.2f x an answer), peak RSS %.2f x", b.cpu / a.cpu,
                  (b.cpu / static_cast<double>(scenario.totals.matched)) / (a.cpu / static_cast<double>(builtIn.totals.matched)),
                  b.peakMib / a.peakMib),
             "CPU <= 1.2 x; memory per client <= 2 x");
}

// 1,000 clients at 70 ms on one I/O thread, each order signed by a Lua
// hook and its echo's signature checked by another (two HMAC-SHA256 a
// round trip), beside the same orders unsigned: CPU, and whether the
// generator kept up.
void SigningRow() {
  const Run run{1000, "70ms", 70000, "spread", 15};
  Server echo("echo");
  Report unsigned_, signed_;
  const Outcome a = MeasureCli(run, echo.Port(), {"--scenario", FRAMELOAD_SOURCE_DIR "/bench/unsigned-echo.yaml"}, &unsigned_);
  const Outcome b = MeasureCli(run, echo.Port(), {"--scenario", FRAMELOAD_SOURCE_DIR "/bench/signed-echo.yaml"}, &signed_);
  bench::Row("1,000 clients, 70 ms, spread (15 s), one I/O thread: orders signed by a Lua hook (HMAC-SHA256), the "
             "echo's signature checked by another",
             Said(signed_, b) + (signed_.generatorValid ? "; generator ok" : "; generator NOT valid: " + signed_.generatorNote),
             "unsigned: " + Said(unsigned_, a),
             Text("CPU %.2f x; %.2f us of CPU a round trip more", b.cpu / a.cpu,
                  (b.cpu - a.cpu) / 100 * run.seconds * 1e6 / std::max<double>(1, static_cast<double>(signed_.totals.matched))),
             "held by one I/O thread, the generator valid");
}

// Debian's memcached on a free loopback port, one thread, room for the
// run's connections.
class Memcached {
 public:
  Memcached() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    close(probe);
    const std::string port = std::to_string(port_);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);  // it raises its own limit to its connections, within the hard one
    const std::string most = std::to_string(std::min<rlim_t>(files.rlim_max - 64, 30000));
    std::vector<const char*> argv{"/usr/bin/memcached", "-l", "127.0.0.1", "-p", port.c_str(), "-U", "0", "-t", "1",
                                  "-c", most.c_str()};
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) std::abort();
    for (int i = 0; i < 200; ++i) {  // until it listens
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return;
      usleep(20000);
    }
    std::abort();
  }
  ~Memcached() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// examples/memcached against memcached itself beside the built-in echo
// traffic against the reference server: the same clients and schedule; an
// iteration of the example is four requests (set, get, a miss, delete).
void MemcachedRow() {
  if (access("/usr/bin/memcached", X_OK) != 0) {
    std::printf("ROW|10,000 clients against memcached|not run: /usr/bin/memcached is not installed|-|-|-\n");
    return;
  }
  const Run run{10000, "1s", 1000000, "spread", 15};
  Report builtIn, scenario;
  Outcome a, b;
  {
    Server echo("echo");
    a = MeasureCli(run, echo.Port(), {}, &builtIn);
  }
  {
    Memcached server;
    b = MeasureCli(run, server.Port(), {"--scenario", FRAMELOAD_SOURCE_DIR "/examples/memcached/scenario.yaml"}, &scenario);
  }
  bench::Row("10,000 clients, 1 s, spread (15 s): examples/memcached against memcached (set, get, miss, delete)",
             Said(scenario, b), "built-in echo against the reference server: " + Said(builtIn, a),
             Text("CPU %.2f x (%.2f x an answer), peak RSS %.2f x", b.cpu / a.cpu,
                  (b.cpu / static_cast<double>(scenario.totals.matched)) / (a.cpu / static_cast<double>(builtIn.totals.matched)),
                  b.peakMib / a.peakMib),
             "reported");
}

// A server that reads and never answers, against requests that do not wait
// for their replies: what each send costs as the requests awaited grow
// from about 10 to about 10,000 a connection (the same sends, time-outs of
// 10 ms, 1 s and 10 s), matched by key and by stamp. The cost of a send
// must not grow with what waits.
void SilentRows() {
  const Run run{10, "1ms", 1000, "spread", 12};
  Server sink("sink");
  for (const char* match : {"{request: id, reply: id}", "stamp"}) {
    std::string said, reference;
    double first = 0, last = 0;
    for (const char* timeout : {"10ms", "1s", "10s"}) {
      const std::string file = "/tmp/frameload-cli-bench-silent.yaml";
      std::ofstream(file) << "types:\n"
                             "  ask: {code: 1, fields: [{name: id, type: u4le}, {name: stamp, type: stamp}]}\n"
                             "loop:\n"
                             "  - step: ask\n"
                             "    send: ask\n"
                             "    values: {id: \"${counter}\"}\n"
                             "    expect: {type: ask, match: "
                          << match << ", wait: false, timeout: " << timeout << "}\n";
      Report r;
      const Outcome o = MeasureCli(run, sink.Port(), {"--scenario", file, "--threshold", "none"}, &r);
      const double perSend = o.cpu / 100 * 1e6 / (static_cast<double>(r.totals.framesSent) / r.durationS);
      const double waiting = std::min(10.0, std::atof(timeout) / (std::string(timeout).ends_with("ms") ? 1000 : 1)) /
                             (run.intervalUs / 1e6);
      said += Text("%s%.2f us a send with up to %.0f awaited", said.empty() ? "" : "; ", perSend, waiting);
      if (first == 0) first = perSend;
      last = perSend;
    }
    bench::Row(Text("10 clients, 1 ms, spread (12 s), a server that never answers, matched by %s: CPU a send",
                    std::string(match).starts_with("{") ? "key" : "stamp"),
               said, "-", Text("%.2f x from 10 to 10,000 awaited", last / first), "flat (<= 1.2 x)");
  }
}

// Churn: 10,000 clients at 1 s, spread, each reconnecting every 10 s
// (1,000 reconnects a second) for five minutes, beside the same run
// without churn: the connect latency, the CPU each reconnect costs, and
// memory and descriptors a quarter and three quarters in (flat: nothing
// left behind per reconnect).
void ChurnRow() {
  const Run run{10000, "1s", 1000000, "spread", 300};
  Server echo("echo");
  Report still, churned;
  const Outcome a = MeasureCli(run, echo.Port(), {}, &still);
  const Outcome b = MeasureCli(run, echo.Port(), {"--churn", "10s"}, &churned);
  const double perSecond = static_cast<double>(churned.totals.reconnectsChurn) / churned.durationS;
  const double cpuUs = perSecond > 0 ? (b.cpu - a.cpu) / 100 * 1e6 / perSecond : 0;
  bench::Row("10,000 clients, 1 s, spread, --churn 10s (300 s)",
             Text("%.0f reconnects/s; connect p50 %s p99 %s; %.1f%% of a core (%.0f us a reconnect over the run "
                  "without churn); RSS %.1f then %.1f MiB, descriptors %d then %d; lost %llu",
                  perSecond, Ms(churned.connectLatency.Percentile(50)).c_str(),
                  Ms(churned.connectLatency.Percentile(99)).c_str(), b.cpu, cpuUs, b.mibEarly, b.mibLate, b.fdsEarly,
                  b.fdsLate, static_cast<unsigned long long>(churned.totals.lost)),
             Text("without churn: %.1f%% of a core; RSS %.1f then %.1f MiB", a.cpu, a.mibEarly, a.mibLate), "-",
             "memory and descriptors flat; no echo lost");
}

// A CA and a server certificate for 127.0.0.1, made with the openssl
// command in a scratch folder; the folder.
std::string MakeCertificates() {
  const std::string dir = "/tmp/frameload-cli-bench-tls";
  const std::string script =
      "set -e; mkdir -p " + dir + "; cd " + dir +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -subj /CN=bench-ca -days 2 2>/dev/null"
      "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=localhost 2>/dev/null"
      "; printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile san.ext 2>/dev/null";
  if (std::system(script.c_str()) != 0) {
    std::fprintf(stderr, "cli-bench: the TLS certificates could not be made\n");
    std::abort();
  }
  return dir;
}

// Connections a second `openssl s_time` makes against the server in 5 s:
// new sessions, or (`reuse`) one session resumed.
double STime(uint16_t port, const std::string& ca, bool reuse) {
  const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + ca +
                              (reuse ? " -reuse" : " -new") + " -time 5 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    unsigned long long n = 0;
    double seconds = 0;
    // "2345 connections in 5 real seconds, 0 bytes read per connection"
    if (std::sscanf(line, "%llu connections in %lf real seconds", &n, &seconds) == 2 && seconds > 0) {
      rate = static_cast<double>(n) / seconds;
    }
  }
  pclose(out);
  return rate;
}

// TLS 1.3 against the reference server with a certificate, each figure
// beside the same run in plain TCP: the echo traffic of 1,000 clients,
// handshakes a second on one I/O thread (clients churning as fast as
// asked; full, then resuming their sessions) beside `openssl s_time`, and
// 10,000 clients at 1 s within the memory the run checks for.
void TlsRows() {
  const std::string dir = MakeCertificates();
  Server plain("echo");
  Server tls("echo", {"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});
  const std::vector<std::string> on = {"--tls", "--tls-ca", dir + "/ca.pem"};
  {
    const Run run{1000, "70ms", 70000, "spread", 15};
    Report a, b;
    const Outcome o = MeasureCli(run, plain.Port(), {}, &a);
    const Outcome t = MeasureCli(run, tls.Port(), on, &b);
    bench::Row("1,000 clients, 70 ms, spread (15 s), one I/O thread, TLS 1.3",
               Said(b, t) + (b.generatorValid ? "; generator ok" : "; generator NOT valid"), "plain TCP: " + Said(a, o),
               Text("CPU %.2f x, p99 %.2f x", t.cpu / o.cpu,
                    static_cast<double>(b.latency.Percentile(99)) / std::max<double>(1, static_cast<double>(a.latency.Percentile(99)))),
               "CPU <= 1.5 x; p99 within the run-to-run noise");
  }
  {
    // 500 clients, each closing and connecting again every 100 ms: 5,000
    // handshakes a second asked of one I/O thread.
    const Run run{500, "1s", 1000000, "spread", 10};
    const std::vector<std::string> churn = {"--churn", "100ms"};
    auto rate = [](const Report& r) { return static_cast<double>(r.totals.reconnectsChurn) / r.durationS; };
    Report full, resumed;
    std::vector<std::string> args = on;
    args.insert(args.end(), churn.begin(), churn.end());
    const Outcome f = MeasureCli(run, tls.Port(), args, &full);
    args.push_back("--tls-resume");
    const Outcome r = MeasureCli(run, tls.Port(), args, &resumed);
    const double sNew = STime(tls.Port(), dir + "/ca.pem", false), sReuse = STime(tls.Port(), dir + "/ca.pem", true);
    bench::Row("TLS 1.3 handshakes a second, one I/O thread (500 clients churning every 100 ms, 10 s)",
               Text("full %.0f/s (p50 %s, %.1f%% of a core); resumed %.0f/s (%.0f%% resumed, p50 %s, %.1f%% of a core)",
                    rate(full), Ms(full.tlsFigures.handshake.Percentile(50)).c_str(), f.cpu, rate(resumed),
                    100.0 * static_cast<double>(resumed.tlsFigures.resumed) /
                        std::max<double>(1, static_cast<double>(resumed.tlsFigures.handshake.Count())),
                    Ms(resumed.tlsFigures.handshake.Percentile(50)).c_str(), r.cpu),
               Text("openssl s_time: new %.0f/s, reuse %.0f/s", sNew, sReuse),
               Text("full %.2f x, resumed %.2f x", rate(full) / std::max(1.0, sNew), rate(resumed) / std::max(1.0, sReuse)),
               ">= 0.8 x s_time");
  }
  {
    const Run run{10000, "1s", 1000000, "spread", 15};
    Report a, b;
    const Outcome o = MeasureCli(run, plain.Port(), {}, &a);
    // Full handshakes take about 0.6 ms of a core each here: the traffic
    // starts once they are done.
    const Outcome t = MeasureCli(run, tls.Port(), on, &b, 2.0 + run.clients / 1000.0);
    bench::Row("10,000 clients, 1 s, spread (15 s), TLS 1.3",
               Text("%llu/%d connected (%.1f s); ", static_cast<unsigned long long>(b.totals.connectAttempts - b.totals.connectFailures),
                    b.clients, b.runs.front().connectS) + Said(b, t),
               "plain TCP: " + Said(a, o),
               Text("peak RSS %.2f x (%.0f KiB a client more)", t.peakMib / o.peakMib, (t.peakMib - o.peakMib) * 1024 / run.clients),
               "all connected, within the memory check (48 KiB a client with TLS)");
  }
}

// The share of sends that left within `micros` of their due time.
double OnTime(const HistogramCounts& lateness, uint64_t micros) {
  if (lateness.Count() == 0) return 0;
  uint64_t within = 0;
  const auto& buckets = lateness.Buckets();
  for (size_t i = 0; i < buckets.size() && hdr::HighestEquivalent(i) <= micros; ++i) within += buckets[i];
  return static_cast<double>(within) / static_cast<double>(lateness.Count());
}

// "0.07 wakes, 2.02 system calls an echo" of a count over `echoes`.
std::string PerEcho(uint64_t wakes, uint64_t syscalls, uint64_t echoes) {
  if (echoes == 0) return "no echoes";
  return Text("%.2f wakes, %.2f system calls an echo", static_cast<double>(wakes) / static_cast<double>(echoes),
              static_cast<double>(syscalls) / static_cast<double>(echoes));
}

// Where the cost goes: the loops' wakes and system calls for each echo,
// frameload-cli's (over its sending) beside bare-client's (over its traffic).
void CostRow(const std::string& figure, const Measured& m) {
  const Report& r = m.report;
  bench::Row(figure + ": wakes and system calls an echo", PerEcho(r.wakes, r.syscalls, r.totals.matched),
             "bare: " + PerEcho(m.bareWakes, m.bareSyscalls, m.bareEchoes), "-", "fewer than bare-client");
}

// µs of CPU an echo: `cpu` (% of a core) over `echoes` in `seconds`.
double CpuPerEcho(double cpu, uint64_t echoes, double seconds) {
  return echoes > 0 ? cpu / 100 * 1e6 / (static_cast<double>(echoes) / seconds) : 0;
}

// The io_uring loop (frameload-cli's default) beside the epoll loop on the
// same run, and beside bare-client: CPU and system calls an echo, p99 and
// peak memory.
void LoopRow(const std::string& figure, const Run& run, const Measured& m) {
  Server echo("echo");
  Report epoll;
  const Outcome e = MeasureCli(run, echo.Port(), {"--io", "epoll"}, &epoll);
  const Report& u = m.report;
  const double cpuU = CpuPerEcho(m.cli.cpu, u.totals.matched, u.durationS),
               cpuE = CpuPerEcho(e.cpu, epoll.totals.matched, epoll.durationS),
               cpuB = CpuPerEcho(m.bare.cpu, m.bareEchoes, run.seconds);
  auto perEcho = [](uint64_t n, uint64_t echoes) { return echoes > 0 ? static_cast<double>(n) / static_cast<double>(echoes) : 0; };
  const std::string io = u.runs.empty() ? "?" : u.runs.front().io;
  bench::Row(figure + ": the io_uring loop beside epoll",
             Text("%s: %.2f us of CPU an echo, %.2f system calls an echo, p99 %s, peak RSS %.1f MiB", io.c_str(), cpuU,
                  perEcho(u.syscalls, u.totals.matched), Ms(u.latency.Percentile(99)).c_str(), m.cli.peakMib),
             Text("epoll: %.2f us, %.2f calls, p99 %s, peak %.1f MiB; bare: %.2f us", cpuE,
                  perEcho(epoll.syscalls, epoll.totals.matched), Ms(epoll.latency.Percentile(99)).c_str(), e.peakMib,
                  cpuB),
             Text("CPU an echo %.2f x epoll, %.2f x bare; p99 %.2f x epoll; peak RSS %.2f x epoll", cpuU / cpuE,
                  cpuU / cpuB,
                  static_cast<double>(u.latency.Percentile(99)) / std::max<double>(1, static_cast<double>(epoll.latency.Percentile(99))),
                  m.cli.peakMib / e.peakMib),
             "CPU an echo <= 0.7 x epoll and <= 1.1 x bare; <= 0.5 system calls an echo; p99 no worse than epoll "
             "within noise; RSS <= 1.1 x epoll at 10,000");
}

// The highest rate one I/O thread holds on each loop, and bare-client's:
// 1,000 clients, spread, the interval shortened step by step from 25 ms
// (40,000 echoes a second; 6 s each)
// until the generator no longer keeps up (frameload-cli: its own verdict;
// bare-client: more than 1 % of its sends late by more than an interval,
// or fewer than 95 % of them echoed). Said in echoes a second, and a
// second per core of its CPU.
void LimitRows() {
  const std::vector<std::pair<std::string, uint64_t>> steps = {
      {"25ms", 25000}, {"20ms", 20000}, {"16ms", 16000}, {"13ms", 13000}, {"11ms", 11000}, {"10ms", 10000},
      {"9ms", 9000},   {"8ms", 8000},   {"7ms", 7000},   {"6ms", 6000},   {"5ms", 5000},   {"4ms", 4000}};
  std::string said[3];
  const char* names[3] = {"uring", "epoll", "bare"};
  for (int which = 0; which < 3; ++which) {
    double held = 0, perCore = 0, cpu = 0;
    std::string broke = "held to the last step";
    for (const auto& [interval, us] : steps) {
      const Run run{1000, interval, us, "spread", 6};
      Server echo("echo");
      double rate = 0;
      bool ok;
      Outcome o;
      if (which < 2) {
        Report r;
        o = MeasureCli(run, echo.Port(), {"--io", names[which], "--threshold", "none"}, &r);
        rate = static_cast<double>(r.totals.matched) / r.durationS;
        ok = r.generatorValid && r.totals.matched >= r.totals.framesSent * 95 / 100;
        if (!ok) broke = Text("at %s: %s", interval.c_str(), r.generatorValid ? "fewer than 95 %% echoed" : r.generatorNote.c_str());
      } else {
        const double start = WallNow() + ConnectAllowance(run.clients);
        o = RunProgram({BARE_CLIENT_PATH, std::to_string(echo.Port()), std::to_string(run.clients),
                        std::to_string(run.intervalUs), run.pattern, std::to_string(run.seconds), "1",
                        Text("%.3f", start)},
                       start, run.seconds);
        int connected = 0;
        unsigned long long p50 = 0, p99 = 0, wakes = 0, syscalls = 0, echoes = 0;
        double late = 1;
        std::sscanf(o.out.c_str(), "connected %d p50_us %llu p99_us %llu late_share %lf wakes %llu syscalls %llu echoes %llu",
                    &connected, &p50, &p99, &late, &wakes, &syscalls, &echoes);
        rate = static_cast<double>(echoes) / run.seconds;
        const double asked = run.clients * 1e6 / static_cast<double>(run.intervalUs);
        ok = late <= 0.01 && rate >= 0.95 * asked;
        if (!ok) broke = Text("at %s: %.1f %% of sends late, %.0f of %.0f echoes a second", interval.c_str(), 100 * late, rate, asked);
      }
      if (!ok) break;
      held = rate;
      cpu = o.cpu;
      perCore = o.cpu > 0 ? rate / (o.cpu / 100) : 0;
    }
    said[which] = Text("%s: %.0f echoes/s held (%.0f%% of a core: %.0f echoes/s per core); %s", names[which], held, cpu,
                       perCore, broke.c_str());
    std::fprintf(stderr, "cli-bench: %s\n", said[which].c_str());
  }
  bench::Row("The highest rate one I/O thread holds, 1,000 clients, spread, the interval shortened from 25 ms (6 s a step)",
             said[0] + "; " + said[1], said[2], "-", "found on each loop, in echoes a second per core");
}

void Row(const std::string& figure, const Measured& m, const std::string& target, bool withLatency = true) {
  const Report& r = m.report;
  const std::string value =
      Text("%d/%d connected (%.1f s); p50 %s p99 %s; %.1f%% of a core; %.1f MiB (peak %.1f); %.2f%% of sends within 1 ms of due",
           r.totals.connectAttempts > 0 ? static_cast<int>(r.totals.connectAttempts - r.totals.connectFailures) : 0,
           r.clients, r.runs.front().connectS, Ms(r.latency.Percentile(50)).c_str(),
           Ms(r.latency.Percentile(99)).c_str(), m.cli.cpu, m.cli.mib, m.cli.peakMib, 100 * OnTime(r.tickLateness, 1000));
  const std::string reference =
      Text("bare: %d connected; p50 %s p99 %s; %.1f%% of a core; %.1f MiB (peak %.1f); %.2f%% within 1 ms",
           m.bareConnected, Ms(m.bareP50).c_str(), Ms(m.bareP99).c_str(), m.bare.cpu, m.bare.mib, m.bare.peakMib,
           100 * (1 - m.bareLate));
  const double p99 = m.bareP99 > 0 ? static_cast<double>(r.latency.Percentile(99)) / static_cast<double>(m.bareP99) : 0;
  const std::string ratio = withLatency ? Text("p99 %.2f x, CPU %.2f x", p99, m.cli.cpu / m.bare.cpu)
                                        : Text("CPU %.2f x", m.cli.cpu / m.bare.cpu);
  bench::Row(figure, value, reference, ratio, target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "1k") {
    const Run run{1000, "70ms", 70000, "spread", 15};
    const Measured m = Measure(run);
    Row("1,000 clients, 70 ms, spread (15 s)", m, "p99 <= 0.43 ms; CPU <= bare; RSS <= 32 MiB");
    CostRow("1,000 clients, 70 ms, spread", m);
    LoopRow("1,000 clients, 70 ms, spread (15 s)", run, m);
    Row("1,000 clients, 70 ms, tick (10 s)", Measure({1000, "70ms", 70000, "tick", 10}),
        "reported beside bare with the same bursts");
  }
  if (only.empty() || only == "10k") {
    const Run slowRun{10000, "1s", 1000000, "spread", 15};
    const Measured slow = Measure(slowRun);
    Row("10,000 clients, 1 s, spread (15 s)", slow,
        "all connected; >= 99.9 % within 1 ms; p99 <= 0.80 ms; CPU <= bare; peak RSS <= 64 MiB");
    CostRow("10,000 clients, 1 s, spread", slow);
    LoopRow("10,000 clients, 1 s, spread (15 s)", slowRun, slow);
    const Measured m = Measure({10000, "70ms", 70000, "spread", 10});
    Row("10,000 clients, 70 ms, spread (10 s, 143,000 echoes/s)", m,
        "all connected, ends on time, late sends counted, CPU <= 1.2 x bare");
    std::printf("ROW|10,000 clients at 70 ms: sends late by more than 1 ms, counted|%llu of %llu|-|-|counted\n",
                static_cast<unsigned long long>(m.report.totals.late),
                static_cast<unsigned long long>(m.report.totals.framesSent));
  }
  if (only.empty() || only == "limit") LimitRows();
  if (only.empty() || only == "scenario") ScenarioRows();
  if (only.empty() || only == "memcached") MemcachedRow();
  if (only.empty() || only == "signing") SigningRow();
  if (only.empty() || only == "tls") TlsRows();
  if (only.empty() || only == "churn") ChurnRow();
  if (only.empty() || only == "silent") SilentRows();
  if (only.empty() || only == "19k") {
    Row("19,000 clients, 1 s, spread (10 s)", Measure({19000, "1s", 1000000, "spread", 10}),
        "connected in <= 30 s; runs; RSS <= 200 MiB");
  }
  if (only.empty() || only == "fast") {
    for (auto [interval, us] : {std::pair{"1ms", 1000}, std::pair{"100us", 100}}) {
      const Measured m = Measure({100, interval, static_cast<uint64_t>(us), "spread", 5});
      const Report& r = m.report;
      bench::Row(Text("100 clients, %s, spread (5 s): how late sends left", interval),
                 Text("lateness p50 %s p99 %s max %s; %llu of %llu late by more than 1 ms (%.3f%% within); %.0f sent/s",
                      Ms(r.tickLateness.Percentile(50)).c_str(), Ms(r.tickLateness.Percentile(99)).c_str(),
                      Ms(r.tickLateness.Max()).c_str(), static_cast<unsigned long long>(r.totals.late),
                      static_cast<unsigned long long>(r.totals.framesSent), 100 * OnTime(r.tickLateness, 1000),
                      static_cast<double>(r.totals.framesSent) / r.durationS),
                 Text("bare: %.2f%% within 1 ms", 100 * (1 - m.bareLate)), "-",
                 "at 1 ms: >= 99.9 % of sends within 1 ms of due; at 0.1 ms: reported");
    }
  }
  if (only.empty() || only == "cost") {
    for (int clients : {1000, 2000, 5000, 10000, 19000}) {
      const Measured m = Measure({clients, "1s", 1000000, "spread", 10});
      std::printf("COST|%d|%.1f|%.1f|%.1f|%.1f\n", clients, m.cli.cpu, m.cli.mib, m.bare.cpu, m.bare.mib);
      std::fflush(stdout);
    }
  }
}
