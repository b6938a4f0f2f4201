// Socket addresses: a target's addresses in the order to try them, and the
// binding of a connection to a chosen local address. Shared by the
// blocking connection (IdTCPClient) and frameload-cli's event-driven
// engine. No thread or state here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The addresses of `host` (an IPv4 or IPv6 address, or a name) in the order
// to try them. Raises EIdException when a name does not resolve.
std::vector<Address> Resolve(const std::string& host, uint16_t port);

// Binds `fd` to the local address `source` of the family of `target`,
// leaving the port to connect (IP_BIND_ADDRESS_NO_PORT). 0, or the error
// (EAFNOSUPPORT when the two families differ).
int BindSource(int fd, const std::string& source, const Address& target);
