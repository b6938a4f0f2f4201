// Fuzz target: the TLS transport's reads once its handshake is done, over
// a socket pair with an OpenSSL server at the other end (a key and
// certificate made in memory; TLS 1.3, or 1.2 where the input asks). The
// input is a list of what the server does: write data (records held until
// sent), send a given number of the bytes it holds (so records arrive
// split anywhere), write bytes of its own into the stream (garbage, a
// plain alert record), close_notify, a key update or a renegotiation,
// close its socket; and what the client does: write, read into a buffer
// of a given size. After each, the client reads until it must wait. What
// the client reads is always a prefix of what the server wrote (nothing
// forged, nothing lost before a fault), all of it when nothing foreign
// came; a read never gives more than it was asked for, and a failure
// always has words.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Tls.h"

namespace {

// The server's context: an Ed25519 key and a certificate of its own, the
// certificate also written where the client reads its trusted CAs (the
// system's store would be searched at every handshake for an issuer it
// does not hold).
struct Server {
  SSL_CTX* context = nullptr;
  std::string caFile;
};

const Server& ServerContext() {
  static const Server server = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) std::abort();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, nullptr) == 0) std::abort();
    Server s;
    s.context = SSL_CTX_new(TLS_server_method());
    if (s.context == nullptr || SSL_CTX_use_certificate(s.context, cert) != 1 ||
        SSL_CTX_use_PrivateKey(s.context, key) != 1) {
      std::abort();
    }
    SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
    char path[] = "/tmp/frameload-tls-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    FILE* pem = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (pem == nullptr || PEM_write_X509(pem, cert) != 1) std::abort();
    std::fclose(pem);
    s.caFile = path;
    X509_free(cert);
    EVP_PKEY_free(key);
    return s;
  }();
  return server;
}

std::shared_ptr<const TlsClient> Client() {
  static const std::shared_ptr<const TlsClient> client = [] {
    TlsSettings settings;
    settings.insecure = true;
    settings.ca = ServerContext().caFile;
    settings.resume = true;  // a full handshake each time would be most of the time
    std::string error;
    auto c = TlsClient::Make(settings, "fuzz", &error);
    if (!c) std::abort();
    unlink(settings.ca.c_str());
    return c;
  }();
  return client;
}

// The server's end: its SSL over memory, so that what it sends waits until
// the input says how much of it goes.
class Peer {
 public:
  explicit Peer(int fd, bool tls12) : fd_(fd), ssl_(SSL_new(ServerContext().context)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
    if (tls12) SSL_set_max_proto_version(ssl_, TLS1_2_VERSION);
  }
  ~Peer() { SSL_free(ssl_); }

  // What the client sent, to the server's SSL; its handshake or its data
  // read (and dropped) as far as it goes.
  void Take() {
    char chunk[4096];
    for (ssize_t n; open_ && (n = read(fd_, chunk, sizeof chunk)) > 0;) BIO_write(in_, chunk, static_cast<int>(n));
    if (!SSL_is_init_finished(ssl_)) {
      SSL_do_handshake(ssl_);
    } else {
      for (size_t got = 0; SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1;) {}
    }
    ERR_clear_error();
  }
  // Up to `n` of the bytes it holds (all of them: SIZE_MAX) into the socket.
  void Send(size_t n) {
    char chunk[4096];
    while (open_ && n > 0 && BIO_ctrl_pending(out_) > 0) {
      const int take = static_cast<int>(std::min<size_t>({n, sizeof chunk, BIO_ctrl_pending(out_)}));
      const int got = BIO_read(out_, chunk, take);
      if (got <= 0 || write(fd_, chunk, static_cast<size_t>(got)) != got) return;
      n -= static_cast<size_t>(got);
    }
  }
  void Raw(const std::string& bytes) {
    Send(SIZE_MAX);
    if (open_ && !bytes.empty() && write(fd_, bytes.data(), bytes.size()) < 0) return;
  }
  bool Write(const std::string& data) {
    size_t wrote = 0;
    const bool ok = !data.empty() && SSL_write_ex(ssl_, data.data(), data.size(), &wrote) == 1;
    ERR_clear_error();
    return ok && wrote == data.size();
  }
  void Shutdown() {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  void KeyUpdateOrRenegotiate() {
    if (SSL_version(ssl_) == TLS1_3_VERSION) {
      SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    } else {
      SSL_renegotiate(ssl_);
    }
    SSL_do_handshake(ssl_);
    ERR_clear_error();
  }
  void Close() {
    Send(SIZE_MAX);
    shutdown(fd_, SHUT_WR);
    open_ = false;
  }
  bool Ready() const { return SSL_is_init_finished(ssl_) == 1; }

 private:
  const int fd_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool open_ = true;
};

}  // namespace

// OpenSSL's own defaults, not a machine's configuration: a system that
// asks for a P-384 key share first makes each handshake an elliptic curve
// multiplication of generic code, most of the time of an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OPENSSL_CONF", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int fd = pair[0];
  // One transport for every input, as one for every connection of a
  // client: each offers the session the last one was given.
  static TlsTransport& client = *new TlsTransport(Client());
  client.Opened(fd);
  {
    Peer server(pair[1], in.Byte() & 1);
    bool shaken = false;
    for (int round = 0; round < 16 && !(shaken && server.Ready()); ++round) {
      const Transport::Io io = client.Handshake(fd);
      if (io.bytes > 0) shaken = true;
      if (io.bytes < 0 && io.error != EAGAIN) std::abort();  // a handshake with our own server fails
      server.Take();
      server.Send(SIZE_MAX);
    }
    if (!shaken || !server.Ready()) std::abort();

    std::string sent, got;
    bool foreign = false, ended = false, failed = false, serverOpen = true, notifying = false;
    const auto read = [&](size_t most) {
      std::vector<uint8_t> into(most);
      for (int n = 0; n < 64 && !ended && !failed; ++n) {
        int64_t arrived = 0;
        const Transport::Io io = client.ReadSome(fd, into, &arrived);
        if (io.bytes > static_cast<ssize_t>(most)) std::abort();
        if (io.bytes > 0) {
          got.append(reinterpret_cast<const char*>(into.data()), static_cast<size_t>(io.bytes));
        } else if (io.bytes == 0) {
          ended = true;  // close_notify
        } else if (io.error == EAGAIN || io.error == EINTR) {
          server.Take();  // what the client wrote meanwhile (a key update's answer)
          server.Send(SIZE_MAX);
          if (io.wants == Transport::Wants::Readable) return;
        } else {
          if (client.Words(io.error).empty()) std::abort();
          failed = true;
        }
      }
    };
    while (!in.Empty()) {
      switch (in.Byte() % 8) {
        case 0:
          if (const std::string d = in.Run(); !notifying && server.Write(d)) sent += d;
          break;
        case 1:
          server.Send(in.Byte());
          break;
        case 2:
          foreign |= serverOpen;
          server.Raw(in.Run());
          break;
        case 3: {  // a plain alert record, as a peer that ends badly sends one
          const uint8_t level = in.Byte(), what = in.Byte();
          foreign |= serverOpen;
          server.Raw(std::string{'\x15', '\x03', '\x03', '\x00', '\x02', static_cast<char>(level), static_cast<char>(what)});
          break;
        }
        case 4:
          server.Shutdown();
          notifying = true;
          break;
        case 5:
          if (!notifying) server.KeyUpdateOrRenegotiate();
          break;
        case 6:
          server.Close();
          serverOpen = false;
          break;
        default:
          if (const std::string d = in.Run(); !d.empty() && !failed && !ended) {
            client.WriteSome(fd, std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
          }
          server.Take();
          break;
      }
      read(1 + in.Byte());
    }
    server.Send(SIZE_MAX);
    read(4096);
    if (got.size() > sent.size() || sent.compare(0, got.size(), got) != 0) std::abort();  // nothing forged
    // With nothing foreign and no renegotiation refused, everything sent came.
    if (!foreign && !failed && got != sent) std::abort();
  }
  client.Closed();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
