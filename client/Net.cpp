/*
 * Forwards address resolution and source binding to the indy layer, and obtains each failure text
 * by building the matching exception, without throwing it, and reading its Message.
 */
#include "Net.h"

#include <stdexcept>

#include "indy/IdException.h"

std::vector<NetAddress> ResolveTarget(const std::string& host, uint16_t port) {
  try {
    return Resolve(host, port);
  } catch (const Exception& e) {
    // Translated so that callers need to catch only the standard type the header promises.
    throw std::runtime_error(e.Message);
  }
}

int BindToSource(int fd, const std::string& source, const NetAddress& target) { return BindSource(fd, source, target); }

std::string SocketErrorWords(int error) { return EIdSocketError(error).Message; }
std::string ConnectTimedOutWords() { return EIdConnectTimeout().Message; }
std::string ConnectAbandonedWords() { return EIdConnectAbandoned().Message; }
std::string InvalidCountWords(int32_t count) { return EIdInvalidByteCount(count).Message; }
std::string CountTooLargeWords(int32_t count, int32_t limit) { return EIdFrameTooLarge(count, limit).Message; }
