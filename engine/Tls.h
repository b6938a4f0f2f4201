// The same frames inside TLS (1.2 or 1.3, on OpenSSL 3): the client's
// settings as one context for the run (TlsClient), and the transport of one
// connection (TlsTransport), non-blocking on the engine's event loops.
//
// A connection's handshake runs once its TCP connect is done and counts
// within the connect's time-out; its reads may need the socket writable
// and its writes readable (Transport::Wants says which). Renegotiation is
// refused; close_notify is sent on closing, and a peer that ends without
// one has failed, not closed in order. With `resume`, each connection
// offers the session (ticket or id) its last one was given.
//
// Threads: a TlsClient is built before the engine and read by every I/O
// thread (OpenSSL's context is safe to share for making connections); a
// TlsTransport is its connection's I/O thread's alone. Ownership: each
// transport holds a reference on the context, and its connection owns it.
//
// OpenSSL moves the bytes through a socket BIO of our own: it reads with
// recvmsg and keeps the kernel's time of what it read (SO_TIMESTAMPNS), as
// the plain transport does, and writes with send(MSG_NOSIGNAL).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Scenario.h"
#include "Transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

struct TlsSettings {
  std::string ca;          // trusted CAs (PEM); empty: the system's
  std::string cert, key;   // the client's certificate and key (PEM); empty: none
  std::string serverName;  // SNI and the name checked; empty: the target's host
  bool insecure = false;   // the server's certificate is not verified
  int minVersion = 12;     // 12: TLS 1.2, 13: TLS 1.3
  bool resume = false;     // reconnects offer the session they were given
};

// A scenario's `tls` as settings (none when it has none).
std::optional<TlsSettings> TlsSettingsOf(const scenario::Wire::Tls& tls);

// Why a handshake failed, as its figures count it (TlsFigures::kFailures
// names each, in this order).
enum class TlsFailure : uint8_t {
  NotTrusted,    // the certificate chain does not reach a trusted CA
  NameMismatch,  // the certificate is not for the name checked
  Expired,       // a certificate has expired (or is not yet valid)
  Version,       // no protocol version both sides allow
  PeerAlert,     // the peer ended the handshake with an alert
  NotTls,        // what came is not TLS (a plain server?)
  Closed,        // the peer closed or reset the connection mid-handshake
  TimedOut,      // the handshake did not end within the connect time-out
  Other,
};
constexpr int kTlsFailures = static_cast<int>(TlsFailure::Other) + 1;

class TlsClient {
 public:
  // The context for `settings`, the target's `host` named when no server
  // name is given; null and `*error` (the file or setting at fault) when
  // it cannot be made.
  static std::shared_ptr<const TlsClient> Make(const TlsSettings& settings, const std::string& host,
                                               std::string* error);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  const TlsSettings& Settings() const { return settings_; }

 private:
  friend class TlsTransport;
  TlsClient(const TlsSettings& settings, std::string name) : settings_(settings), name_(std::move(name)) {}

  const TlsSettings settings_;
  const std::string name_;  // SNI and the name checked
  SSL_CTX* context_ = nullptr;
  BIO_METHOD* socket_ = nullptr;  // the socket BIO's functions (TlsTransport)
};

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(std::shared_ptr<const TlsClient> client) : client_(std::move(client)) {}
  ~TlsTransport() override;

  void Opened(int fd) override;
  Io Handshake(int fd) override;
  bool HasHandshake() const override { return true; }
  Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) override;
  Io WriteSome(int fd, std::span<const uint8_t> bytes) override;
  bool Holding() const override;
  std::string Words(int error) const override;
  void Closed() override;

  // Of the last handshake: why it failed, whether it resumed a session,
  // the protocol and cipher agreed ("TLSv1.3", "TLS_AES_256_GCM_SHA384").
  TlsFailure Failure() const { return failure_; }
  // The handshake's failure seen at the connection's first read (an alert
  // before any data: TLS 1.3 servers judge a client certificate after the
  // client's side is done); taken once.
  std::optional<TlsFailure> TakeLateFailure() { return std::exchange(lateFailure_, std::nullopt); }
  bool Resumed() const { return resumed_; }
  // It offered the session its last connection was given.
  bool Offered() const { return offered_; }
  const char* Protocol() const;
  const char* Cipher() const;

 private:
  friend class TlsClient;
  // OpenSSL's word that the server gave a session: kept for the next connect.
  static int NewSession(SSL* ssl, SSL_SESSION* session);
  // The socket BIO: its functions, made once for a context.
  static BIO_METHOD* SocketMethod();
  static int SocketRead(BIO* bio, char* into, size_t size, size_t* got);
  static int SocketWrite(BIO* bio, const char* bytes, size_t size, size_t* wrote);
  static long SocketControl(BIO* bio, int command, long number, void* pointer);
  Io Failed(int result, bool handshake);

  std::shared_ptr<const TlsClient> client_;
  SSL* ssl_ = nullptr;
  SSL_SESSION* session_ = nullptr;  // the last one the server gave, offered on the next connect
  int fd_ = -1;                     // the socket, while open
  int64_t kernelTime_ = 0;          // when the bytes of the socket's last read arrived (the kernel's time)
  int socketError_ = 0;             // the socket's last failure (errno), for the words
  bool eof_ = false;                // the socket's last read found the peer's close
  std::string words_;               // what the last failure was, as a line says it
  TlsFailure failure_ = TlsFailure::Other;
  std::optional<TlsFailure> lateFailure_;
  bool resumed_ = false;
  bool offered_ = false;
  bool failed_ = false;    // a call failed: no close_notify is sent
  bool dataRead_ = false;  // a read gave bytes on this connection
};
