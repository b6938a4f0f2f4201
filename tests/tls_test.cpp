// frameload-cli over TLS, the built program against TLS servers: the
// reference server with --tls-cert, and peers that go wrong the way real
// ones do (tests/servers/tls_peers.py, Python's ssl module, written from
// the wire's description). The certificates are made here, at run time,
// with the openssl command: a CA, a server certificate for 127.0.0.1 and
// localhost, an expired one, one for another name, a client one, and a
// self-signed one nobody trusts. Nothing secret is kept in the sources.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CliRun.h"
#include "Wait.h"

namespace {

// The certificates, once for the whole test program.
struct Certs {
  std::string dir = Scratch("tls-" + std::to_string(getpid()));
  std::string File(const std::string& name) const { return dir + "/" + name; }

  void Run(const std::vector<std::string>& argv) {
    Process p(argv, {}, dir + "/openssl.out", dir + "/openssl.err");
    ASSERT_EQ(p.Wait(60), 0) << ReadFile(dir + "/openssl.err");
  }
  // A key and a certificate for `subject` with `names` (subjectAltName),
  // signed by the CA for `days` (-1: expired yesterday).
  void Signed(const std::string& name, const std::string& names, int days, const std::string& purpose) {
    Run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         File(name + ".key"), "-out", File(name + ".csr"), "-subj", "/CN=" + name});
    std::ofstream(File(name + ".ext")) << "subjectAltName=" << names << "\nextendedKeyUsage=" << purpose << "\n";
    Run({"/usr/bin/openssl", "x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.pem"), "-CAkey",
         File("ca.key"), "-CAcreateserial", "-out", File(name + ".pem"), "-days", std::to_string(days), "-extfile",
         File(name + ".ext")});
  }
  void Make() {
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    for (const char* ca : {"ca", "stranger"}) {
      Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", File(std::string(ca) + ".key"), "-out", File(std::string(ca) + ".pem"), "-subj",
           std::string("/CN=frameload test ") + ca, "-days", "2"});
    }
    Signed("server", "DNS:localhost,IP:127.0.0.1", 2, "serverAuth");
    Signed("expired", "DNS:localhost,IP:127.0.0.1", -1, "serverAuth");
    Signed("other", "DNS:other.example", 2, "serverAuth");
    Signed("client", "DNS:client", 2, "clientAuth");
  }
};

Certs& TestCerts() {
  static Certs* certs = [] {
    auto* c = new Certs;
    c->Make();
    return c;
  }();
  return *certs;
}

// tls_peers.py MODE on a free loopback port.
class Peer {
 public:
  explicit Peer(const std::string& mode, std::vector<std::string> more = {}) {
    static int serial = 0;
    output_ = Scratch("tls-peer-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".out");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(FRAMELOAD_SOURCE_DIR) + "/tests/servers/tls_peers.py",
                                     mode, "--port", "0"};
    argv.insert(argv.end(), more.begin(), more.end());
    process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, output_);
    EXPECT_TRUE(WaitFor([&] {
      const std::string text = ReadFile(output_);
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(text.substr(at + 23));
      return true;
    })) << ReadFile(output_);
  }
  std::string Target() const { return "tls://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string output_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

uint64_t Failed(const Report& r, const std::string& reason) {
  for (size_t i = 0; i < r.tlsFigures.failures.size(); ++i) {
    if (TlsFigures::kFailures[i] == reason) return r.tlsFigures.failures[i];
  }
  ADD_FAILURE() << "no reason " << reason;
  return 0;
}

int Lines(const std::string& text, const std::string& words) {
  int n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// The same frames inside TLS 1.3: every echo matched, every connect a
// handshake, each churned reconnect resuming its session, the figures in
// the report and the summary. A churn falls due as the run ends (client 3
// of 4 churns at each whole second of 3): a reconnect whose handshake was
// still under way is unfinished, and every attempt is accounted for.
TEST(Tls, EchoesInsideTlsAndResumesOnReconnect) {
  const Certs& c = TestCerts();
  ReferenceServer server({"--tls-cert", c.File("server.pem"), "--tls-key", c.File("server.key")});
  const std::string report = Scratch("tls-echo.json");
  const CliResult r = Cli({"run", "--target", "tls://127.0.0.1:" + std::to_string(server.Port()), "--tls-ca",
                           c.File("ca.pem"), "--tls-resume", "-c", "4", "-i", "20ms", "-d", "3s", "--churn", "1s",
                           "-q", "--report", report, "--threshold", "handshake_p99<5s", "--threshold", "lost==0"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Report rep = Load(report);
  EXPECT_GT(rep.totals.matched, 100u);
  EXPECT_EQ(rep.totals.Faults(), 0u);
  EXPECT_EQ(rep.tls, "verified");
  EXPECT_EQ(rep.tlsFigures.protocol, "TLSv1.3");
  EXPECT_EQ(rep.tlsFigures.handshake.Count() + rep.totals.connectFailures + rep.totals.connectsUnfinished,
            rep.totals.connectAttempts);
  EXPECT_EQ(rep.connectLatency.Count(), rep.tlsFigures.handshake.Count()) << "a connect ends with its handshake";
  EXPECT_GE(rep.totals.reconnectsChurn, 4u);
  EXPECT_EQ(rep.tlsFigures.resumed + rep.tlsFigures.notResumed + rep.totals.connectsUnfinished,
            rep.totals.reconnectsChurn);
  EXPECT_EQ(rep.tlsFigures.notResumed, 0u) << "every reconnect offers its last session, and the server takes it";
  EXPECT_EQ(rep.tlsFigures.Failures(), 0u);
  EXPECT_EQ(rep.totals.connectFailures, 0u);
  EXPECT_NE(r.err.find("tls          TLSv1.3"), std::string::npos) << r.err;
}

// Certificates the client must refuse, each a counted failure by its
// reason with its line in the log, the run ending as one where no client
// could connect (3); and the same server taken with --tls-insecure, said
// in capitals.
TEST(Tls, RefusesBadCertificatesByReason) {
  const Certs& c = TestCerts();
  struct Case {
    const char* cert;
    std::vector<std::string> options;
    const char* reason;
    const char* words;
  } cases[] = {
      {"server", {}, "not_trusted", "certificate not trusted (unable to get local issuer certificate)"},
      {"other", {"--tls-ca", c.File("ca.pem")}, "name_mismatch", "certificate name mismatch"},
      {"server", {"--tls-ca", c.File("ca.pem"), "--tls-server-name", "other.example"}, "name_mismatch",
       "certificate name mismatch"},
      {"expired", {"--tls-ca", c.File("ca.pem")}, "expired", "certificate expired (certificate has expired)"},
      {"server", {"--tls-ca", c.File("stranger.pem")}, "not_trusted", "certificate not trusted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cert) + " " + k.reason);
    ReferenceServer server({"--tls-cert", c.File(std::string(k.cert) + ".pem"), "--tls-key", c.File(std::string(k.cert) + ".key")});
    const std::string report = Scratch("tls-refused.json");
    std::vector<std::string> args = {"run", "--tls", "--target", "127.0.0.1:" + std::to_string(server.Port()), "-c", "3",
                                     "-d", "1s", "-q", "--report", report};
    args.insert(args.end(), k.options.begin(), k.options.end());
    const CliResult r = Cli(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(Lines(r.out, std::string("TClient::Connect() TLS handshake failed: ") + k.words), 3) << r.out;
    const Report rep = Load(report);
    EXPECT_EQ(Failed(rep, k.reason), 3u);
    EXPECT_EQ(rep.tlsFigures.Failures(), 3u);
  }
  ReferenceServer server({"--tls-cert", c.File("expired.pem"), "--tls-key", c.File("expired.key")});
  const std::string report = Scratch("tls-insecure.json");
  const CliResult r = Cli({"run", "--tls", "--tls-insecure", "--target", "127.0.0.1:" + std::to_string(server.Port()),
                           "-c", "2", "-d", "1s", "-q", "--report", report});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("INSECURE: the server's certificate was not checked"), std::string::npos) << r.err;
  EXPECT_EQ(Load(report).tls, "insecure");
}

// A server that demands a client certificate: refused without one (the
// server's alert, counted), served with one from its CA.
TEST(Tls, PresentsAClientCertificateWhenGivenOne) {
  const Certs& c = TestCerts();
  ReferenceServer server({"--tls-cert", c.File("server.pem"), "--tls-key", c.File("server.key"), "--tls-client-ca",
                          c.File("ca.pem")});
  const std::string target = "tls://127.0.0.1:" + std::to_string(server.Port());
  const std::string report = Scratch("tls-client.json");
  const CliResult refused = Cli({"run", "--target", target, "--tls-ca", c.File("ca.pem"), "-c", "2", "-d", "1s", "-q",
                                 "--report", report});
  EXPECT_NE(refused.code, 0) << refused.err;
  const Report rep = Load(report);
  // Under TLS 1.3 the server's refusal comes at the client's first read:
  // the handshake's failure, and the connection's.
  EXPECT_EQ(Failed(rep, "peer_alert"), 2u) << refused.out;
  EXPECT_EQ(Lines(refused.out, "alert certificate required"), 2) << refused.out;
  const CliResult served = Cli({"run", "--target", target, "--tls-ca", c.File("ca.pem"), "--tls-cert",
                                c.File("client.pem"), "--tls-key", c.File("client.key"), "-c", "2", "-d", "1s", "-q"});
  EXPECT_EQ(served.code, 0) << served.err << served.out;
}

// Peers that break TLS: each a named, counted failure with its line, the
// run over within its time-out, never a stall or a crash.
TEST(Tls, PeersThatBreakTlsAreNamedFailures) {
  const Certs& c = TestCerts();
  const std::vector<std::string> keyed = {"--cert", c.File("server.pem"), "--key", c.File("server.key")};
  struct Case {
    const char* mode;
    std::vector<std::string> peer, options;
    int code;
    const char* reason;  // the handshake failure counted, or none
    const char* words;
  } cases[] = {
      {"garbage", {}, {}, 3, "not_tls", "the server's answer is not TLS (wrong version number): is it a plain TCP server?"},
      {"silent", {}, {}, 3, "timeout", "TLS handshake timed out."},
      {"silent", {}, {"--connect-timeout", "0"}, 3, "timeout", "TLS handshake timed out."},  // within 10 s
      {"stall", {}, {}, 3, "timeout", "TLS handshake timed out."},
      {"echo", {"--max-version", "1.2"}, {"--tls-min", "1.3"}, 3, "version", "TLS handshake failed: tlsv1 alert protocol version"},
      {"reset", {}, {}, 1, nullptr, "접속 해제 #1 Socket Error # 104 Connection reset by peer"},
      {"huge-record", {}, {}, 1, nullptr, "접속 해제 #1 TLS: a record larger than TLS allows (packet length too long)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    std::vector<std::string> peerArgs = keyed;
    peerArgs.insert(peerArgs.end(), k.peer.begin(), k.peer.end());
    Peer peer(k.mode, peerArgs);
    const std::string report = Scratch("tls-peer.json");
    std::vector<std::string> args = {"run", "--target", peer.Target(), "--tls-ca", c.File("ca.pem"), "-c", "2",
                                     "-d", "2s", "--connect-timeout", "1s", "-q", "--report", report};
    args.insert(args.end(), k.options.begin(), k.options.end());
    const CliResult r = Cli(args, 30);
    EXPECT_EQ(r.code, k.code) << r.err << r.out;
    EXPECT_LT(r.seconds, 20);
    EXPECT_EQ(Lines(r.out, k.words), 2) << r.out;
    const Report rep = Load(report);
    if (k.reason != nullptr) {
      EXPECT_EQ(Failed(rep, k.reason), 2u) << r.out;
    } else {
      EXPECT_EQ(rep.tlsFigures.Failures(), 0u) << r.out;
      EXPECT_EQ(rep.totals.connectionFailures, 2u) << r.out;
    }
  }
}

// A scenario that says its frames go inside TLS needs no --tls; its files
// are found beside it.
TEST(Tls, AScenarioCanAskForTls) {
  const Certs& c = TestCerts();
  ReferenceServer server({"--tls-cert", c.File("server.pem"), "--tls-key", c.File("server.key")});
  const std::string scenario = c.File("echo.yaml");
  std::ofstream(scenario) << "scenario: 1\n"
                             "wire: {tls: {ca: ca.pem}}\n"
                             "types:\n"
                             "  test:\n"
                             "    code: 0xBFCF\n"
                             "    fields: [{name: stamp, type: stamp}, {name: body, type: padding, size: 100}]\n"
                             "loop:\n"
                             "  - {step: echo, send: test, expect: {type: test, match: stamp, timeout: 5s}}\n";
  const std::string report = Scratch("tls-scenario.json");
  const CliResult r = Cli({"run", "--scenario", scenario, "--target", "127.0.0.1:" + std::to_string(server.Port()),
                           "-c", "2", "-i", "20ms", "-d", "1s", "-q", "--report", report});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Report rep = Load(report);
  EXPECT_EQ(rep.tls, "verified");
  EXPECT_EQ(rep.tlsFigures.handshake.Count(), 2u);
  EXPECT_GT(rep.totals.matched, 50u);
  // Its settings hold: 1.3 at least, against a server of 1.2 at most.
  std::ofstream(scenario) << "scenario: 1\n"
                             "wire: {tls: {ca: ca.pem, min: '1.3'}}\n"
                             "types: {test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}]}}\n"
                             "loop: [{step: echo, send: test, expect: {type: test, match: stamp, timeout: 5s}}]\n";
  Peer older("echo", {"--cert", c.File("server.pem"), "--key", c.File("server.key"), "--max-version", "1.2"});
  const CliResult refused = Cli({"run", "--scenario", scenario, "--target", older.Target().substr(6), "-c", "2", "-d", "1s",
                                 "-q", "--report", report});
  EXPECT_EQ(refused.code, 3) << refused.err;
  EXPECT_EQ(Failed(Load(report), "version"), 2u) << refused.out;
}

// A server that speaks first, its greeting in the segment that ends a TLS
// 1.2 handshake: read at once, though no event says it is there.
TEST(Tls, AGreetingThatCameWithTheHandshakeIsRead) {
  const Certs& c = TestCerts();
  Peer peer("greet", {"--cert", c.File("server.pem"), "--key", c.File("server.key"), "--max-version", "1.2"});
  const std::string scenario = c.File("greet.yaml");
  std::ofstream(scenario) << "scenario: 1\n"
                             "wire:\n"
                             "  header: [{name: kind, type: u1, role: type}, {name: length, type: u4be, role: length}]\n"
                             "types:\n"
                             "  hello: {code: 0x47, fields: [{name: v, type: u1}]}\n"
                             "  ping: {code: 0x50, fields: [{name: stamp, type: stamp}]}\n"
                             "once:\n"
                             "  - {step: greet, expect: {type: hello, timeout: 3s}}\n"
                             "loop:\n"
                             "  - {step: ping, send: ping, expect: {type: ping, match: stamp, timeout: 5s}}\n";
  const std::string report = Scratch("tls-greet.json");
  const CliResult r = Cli({"run", "--scenario", scenario, "--target", peer.Target(), "--tls-ca", c.File("ca.pem"),
                           "-c", "4", "-i", "50ms", "-d", "1s", "-q", "--report", report});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  const Report rep = Load(report);
  EXPECT_EQ(rep.tlsFigures.protocol, "TLSv1.2");
  EXPECT_EQ(rep.totals.timeouts, 0u) << r.out;
  EXPECT_GT(rep.totals.matched, 20u);
}

// --tls against a server of plain frames: said plainly, once a client.
TEST(Tls, APlainServerIsSaidToBeOne) {
  ReferenceServer server;
  const CliResult r = Cli({"run", "--tls", "--tls-insecure", "--target", "127.0.0.1:" + std::to_string(server.Port()),
                           "-c", "2", "-d", "1s", "-q"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(Lines(r.out, "is it a plain TCP server?"), 2) << r.out;
  EXPECT_NE(r.err.find("no client could connect to 127.0.0.1:" + std::to_string(server.Port()) +
                       " (TLS handshake failed: the server closed the connection without answering the "
                       "ClientHello: is it a plain TCP server?)"),
            std::string::npos)
      << r.err;
}

}  // namespace
