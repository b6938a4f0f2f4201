// Exceptions of the socket pack. Every one is an `Exception`; the client's
// receive loop tells them apart by class.
#pragma once

#include <string>

#include "vcl/SysUtils.h"

// Base of every failure the socket pack raises.
class EIdException : public Exception {
 public:
  using Exception::Exception;
};

// The connection was closed on this side: "Disconnected.".
class EIdClosedSocket : public EIdException {
 public:
  EIdClosedSocket() : EIdException("Disconnected.") {}
};

// The peer closed the connection in an orderly way while a read waited:
// "Connection Closed Gracefully.".
class EIdConnClosedGracefully : public EIdException {
 public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

// `Connect` on a connection that is open: "Already connected.".
class EIdAlreadyConnected : public EIdException {
 public:
  EIdAlreadyConnected() : EIdException("Already connected.") {}
};

// A Connect that did not complete within its time-out: "Connect timed out.".
class EIdConnectTimeout : public EIdException {
 public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

// A Connect given up because the program is stopping (see
// TIdTCPClient::AbandonConnects): "Connect abandoned.".
class EIdConnectAbandoned : public EIdException {
 public:
  EIdConnectAbandoned() : EIdException("Connect abandoned.") {}
};

// A failed system call: "Socket Error # <errno> <system text>".
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int error);
  int LastError;
};

// A frame's 4-byte count is negative: the byte stream cannot be delimited
// any further.
class EIdInvalidByteCount : public EIdException {
 public:
  explicit EIdInvalidByteCount(int32_t count);
};

// A frame's 4-byte count is above the reader's limit (see
// TIdIOHandler::MaxByteCount): "Frame byte count N exceeds the limit of M.".
class EIdFrameTooLarge : public EIdException {
 public:
  EIdFrameTooLarge(int32_t count, int32_t limit);
};
