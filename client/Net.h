// What a driver that moves its own sockets (frameload-cli's engine) takes
// from the client layer: the target's addresses in the order to try them,
// the binding to a chosen local address, and the words in which a client's
// connection failures are logged, the same as the window's client writes
// them. No socket is opened here; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indy/IdAddress.h"

using NetAddress = Address;

// The addresses of `host` (an IPv4 or IPv6 address, or a name) at `port`,
// in the order to try them. Throws std::runtime_error, with the message a
// client would log, when a name does not resolve.
std::vector<NetAddress> ResolveTarget(const std::string& host, uint16_t port);

// Binds `fd` to `source` of the family of `target`, leaving the port to
// connect (IP_BIND_ADDRESS_NO_PORT). 0, or the error number.
int BindToSource(int fd, const std::string& source, const NetAddress& target);

// The words of a failed system call: "Socket Error # 111 Connection refused".
std::string SocketErrorWords(int error);
// A connect that did not complete in its time: "Connect timed out.".
std::string ConnectTimedOutWords();
// A connect given up because the run is stopping: "Connect abandoned.".
std::string ConnectAbandonedWords();
// A frame count that cannot be read: a negative one ("Invalid frame byte
// count -5.") and one above the limit ("Frame byte count N exceeds the
// limit of M.").
std::string InvalidCountWords(int32_t count);
std::string CountTooLargeWords(int32_t count, int32_t limit);
