#include "Tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Net.h"

namespace {

bool IsAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// OpenSSL's words for the error at the head of its queue, or `otherwise`.
std::string QueuedWords(const char* otherwise) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : otherwise;
}

// A file named by `option` that cannot be opened: what the system says.
bool Readable(const char* option, const std::string& path, std::string* error) {
  if (std::ifstream(path).good()) return true;
  *error = std::string(option) + " \"" + path + "\": " + std::strerror(errno);
  return false;
}

// A failed verification, by what the chain's check found.
TlsFailure VerifyFailure(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::Expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsFailure::NameMismatch;
    default:
      return TlsFailure::NotTrusted;
  }
}

// What went wrong in a handshake, by OpenSSL's reason for it.
TlsFailure HandshakeFailure(int reason) {
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
      return TlsFailure::Version;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_BAD_PACKET_LENGTH:
      return TlsFailure::NotTls;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return TlsFailure::Closed;
    default:
      // Reasons from the offset on are alerts the peer sent.
      return reason >= SSL_AD_REASON_OFFSET ? TlsFailure::PeerAlert : TlsFailure::Other;
  }
}

}  // namespace

std::optional<TlsSettings> TlsSettingsOf(const scenario::Wire::Tls& tls) {
  if (!tls.on) return std::nullopt;
  return TlsSettings{tls.ca, tls.cert, tls.key, tls.serverName, tls.insecure, tls.minVersion, tls.resume};
}

std::shared_ptr<const TlsClient> TlsClient::Make(const TlsSettings& settings, const std::string& host,
                                                 std::string* error) {
  std::shared_ptr<TlsClient> client(new TlsClient(settings, settings.serverName.empty() ? host : settings.serverName));
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = "TLS: " + QueuedWords("no context");
    return nullptr;
  }
  client->context_ = context;
  if ((client->socket_ = TlsTransport::SocketMethod()) == nullptr) {
    *error = "TLS: " + QueuedWords("no socket BIO");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, settings.minVersion >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // Writes may take part of what they are given, and a write the socket
  // could not take is retried from the connection's queue, not its frame.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(context, 1);  // a read takes what has come, not one record's head and body apart
  if (!settings.ca.empty() && !Readable("--tls-ca", settings.ca, error)) return nullptr;
  if (!settings.ca.empty() && SSL_CTX_load_verify_locations(context, settings.ca.c_str(), nullptr) != 1) {
    *error = "--tls-ca \"" + settings.ca + "\": " + QueuedWords("cannot be read");
    return nullptr;
  }
  if (settings.ca.empty() && SSL_CTX_set_default_verify_paths(context) != 1) {
    *error = "TLS: the system's CAs: " + QueuedWords("cannot be read");
    return nullptr;
  }
  SSL_CTX_set_verify(context, settings.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!settings.cert.empty() || !settings.key.empty()) {
    if (settings.cert.empty() || settings.key.empty()) {
      *error = "--tls-cert and --tls-key go together";
      return nullptr;
    }
    if (!Readable("--tls-cert", settings.cert, error) || !Readable("--tls-key", settings.key, error)) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(context, settings.cert.c_str()) != 1) {
      *error = "--tls-cert \"" + settings.cert + "\": " + QueuedWords("cannot be read");
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      *error = "--tls-key \"" + settings.key + "\": " + QueuedWords("cannot be read");
      return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
      *error = "--tls-key \"" + settings.key + "\": not the key of --tls-cert";
      return nullptr;
    }
  }
  // OpenSSL caches what it reads of a certificate's extensions the first
  // time it needs them; done here, before the I/O threads share them, so
  // that no handshake writes it while another reads it.
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(cert, -1, 0);
  }
  if (X509* own = SSL_CTX_get0_certificate(context)) X509_check_purpose(own, -1, 0);
  if (settings.resume) {
    // Sessions are kept by each connection (NewSession), not in the context.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &TlsTransport::NewSession);
  } else {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  }
  return client;
}

TlsClient::~TlsClient() {
  SSL_CTX_free(context_);
  if (socket_ != nullptr) BIO_meth_free(socket_);
}

// --- the socket BIO ---

BIO_METHOD* TlsTransport::SocketMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "frameload socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_read_ex(method, &SocketRead);
  BIO_meth_set_write_ex(method, &SocketWrite);
  BIO_meth_set_ctrl(method, &SocketControl);
  return method;
}

int TlsTransport::SocketRead(BIO* bio, char* into, size_t size, size_t* got) {
  auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ReceiveTimed(t->fd_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(into), size), &t->kernelTime_);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      t->socketError_ = errno;
    }
    return 0;
  }
  if (n == 0) {
    t->eof_ = true;
    return 0;
  }
  *got = static_cast<size_t>(n);
  return 1;
}

int TlsTransport::SocketWrite(BIO* bio, const char* bytes, size_t size, size_t* wrote) {
  auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(t->fd_, bytes, size, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      BIO_set_retry_write(bio);
    } else {
      t->socketError_ = errno;
    }
    return 0;
  }
  *wrote = static_cast<size_t>(n);
  return 1;
}

long TlsTransport::SocketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return static_cast<TlsTransport*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default:
      return 0;
  }
}

TlsTransport::~TlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

void TlsTransport::Opened(int fd) {
  if (ssl_ != nullptr) SSL_free(ssl_);
  resumed_ = offered_ = failed_ = dataRead_ = false;
  failure_ = TlsFailure::Other;
  lateFailure_.reset();
  fd_ = fd;
  kernelTime_ = 0;
  socketError_ = 0;
  eof_ = false;
  AskArrivalTimes(fd);
  ERR_clear_error();
  ssl_ = SSL_new(client_->context_);
  if (ssl_ == nullptr) return;  // the handshake fails, saying so
  BIO* bio = BIO_new(client_->socket_);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  SSL_set_app_data(ssl_, this);
  const std::string& name = client_->name_;
  if (IsAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());  // no SNI for an address
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
  }
  if (session_ != nullptr) offered_ = SSL_set_session(ssl_, session_) == 1;
}

Transport::Io TlsTransport::Handshake(int /*fd*/) {
  if (ssl_ == nullptr) {
    words_ = "TLS handshake failed: " + QueuedWords("no memory for the connection");
    return {-1, EPROTO};
  }
  ERR_clear_error();
  socketError_ = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    resumed_ = SSL_session_reused(ssl_) == 1;
    return {1};
  }
  return Failed(result, true);
}

Transport::Io TlsTransport::ReadSome(int /*fd*/, std::span<uint8_t> into, int64_t* arrived) {
  *arrived = 0;
  if (ssl_ == nullptr) return {-1, ENOTCONN};
  ERR_clear_error();
  socketError_ = 0;
  size_t got = 0;
  const int result = SSL_read_ex(ssl_, into.data(), into.size(), &got);
  if (result == 1) {
    dataRead_ = true;
    // The kernel's time of the socket's last read: the record's last bytes
    // came with it or before (0 when the kernel did not say).
    *arrived = kernelTime_;
    return {static_cast<ssize_t>(got)};
  }
  return Failed(result, false);
}

Transport::Io TlsTransport::WriteSome(int /*fd*/, std::span<const uint8_t> bytes) {
  if (ssl_ == nullptr) return {-1, ENOTCONN};
  ERR_clear_error();
  socketError_ = 0;
  size_t wrote = 0;
  const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &wrote);
  if (result == 1) return {static_cast<ssize_t>(wrote)};
  Io io = Failed(result, false);
  if (io.error == EAGAIN && io.bytes < 0) return io;
  return io.bytes == 0 ? Io{-1, EPIPE} : io;  // a close the peer announced: nothing more can be written
}

// What a call that did not succeed means: a wait for the socket, the
// peer's orderly close (bytes 0), or a failure its words say.
Transport::Io TlsTransport::Failed(int result, bool handshake) {
  Io io{-1, EPROTO};
  const char* doing = handshake ? "TLS handshake failed: " : "TLS: ";
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return {-1, EAGAIN, Wants::Readable};
  if (error == SSL_ERROR_WANT_WRITE) return {-1, EAGAIN, Wants::Writable};
  failed_ = error != SSL_ERROR_ZERO_RETURN;  // no close_notify after a failure
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      if (!handshake) return {0};  // close_notify: the peer closed in order
      failure_ = TlsFailure::Closed;
      words_ = std::string(doing) + "the server closed the connection";
      return io;
    case SSL_ERROR_SYSCALL:
      failure_ = TlsFailure::Closed;
      if (socketError_ != 0 && ERR_peek_error() == 0) {  // the socket's own failure, as the BIO saw it
        words_ = std::string(doing) + SocketErrorWords(socketError_);
        return handshake ? io : Io{-1, socketError_};  // after it, a socket's failure as on plain TCP
      }
      words_ = std::string(doing) + QueuedWords("the connection ended");
      return io;
    case SSL_ERROR_SSL: {
      const int reason = ERR_GET_REASON(ERR_peek_last_error());
      const long verified = SSL_get_verify_result(ssl_);
      if (handshake && reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK) {
        failure_ = VerifyFailure(verified);
        static constexpr const char* kSay[] = {"certificate not trusted", "certificate name mismatch",
                                               "certificate expired"};
        words_ = std::string(doing) + kSay[static_cast<int>(failure_)] + " (" +
                 X509_verify_cert_error_string(verified) + ")";
        return io;
      }
      failure_ = handshake ? HandshakeFailure(reason) : TlsFailure::Other;
      // Under TLS 1.3 the client's side of the handshake ends before the
      // server has judged it (its certificate, say): an alert before any
      // data is the handshake's failure, seen at the first read.
      if (!handshake && !dataRead_ && reason >= SSL_AD_REASON_OFFSET) lateFailure_ = HandshakeFailure(reason);
      if (failure_ == TlsFailure::NotTls) {
        words_ = std::string(doing) + "the server's answer is not TLS (" + QueuedWords("garbage") +
                 "): is it a plain TCP server?";
      } else if (reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_ENCRYPTED_LENGTH_TOO_LONG ||
                 reason == SSL_R_DATA_LENGTH_TOO_LONG) {
        words_ = std::string(doing) + "a record larger than TLS allows (" + QueuedWords("too long") + ")";
      } else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // Closed at once on a ClientHello: what a server of plain frames
        // does with a frame count it cannot take.
        const bool silent = handshake && BIO_number_read(SSL_get_rbio(ssl_)) == 0;
        words_ = std::string(doing) + (silent ? "the server closed the connection without answering the "
                                                "ClientHello: is it a plain TCP server?"
                                              : "the server closed the connection without close_notify");
      } else {
        words_ = std::string(doing) + QueuedWords("protocol error");
      }
      return io;
    }
    default:
      failure_ = TlsFailure::Other;
      words_ = std::string(doing) + QueuedWords("failed");
      return io;
  }
}

bool TlsTransport::Holding() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

std::string TlsTransport::Words(int error) const {
  return error == EPROTO && !words_.empty() ? words_ : Transport::Words(error);
}

void TlsTransport::Closed() {
  if (ssl_ == nullptr) return;
  // close_notify, once, as far as the socket takes it: a connection that
  // failed says nothing more.
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_) && !failed_) SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  fd_ = -1;
}

const char* TlsTransport::Protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

const char* TlsTransport::Cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : ""; }

int TlsTransport::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* transport = static_cast<TlsTransport*>(SSL_get_app_data(ssl));
  if (transport == nullptr) return 0;
  if (transport->session_ != nullptr) SSL_SESSION_free(transport->session_);
  transport->session_ = session;
  return 1;  // it is the transport's now
}
