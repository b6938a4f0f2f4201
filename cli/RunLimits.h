// What the system lets one frameload-cli process hold, checked before a run
// starts: each client takes a descriptor, a local port of the ephemeral
// range and a little memory; each I/O thread a few descriptors and its
// stack. A count that cannot fit is refused with the limit that stops it,
// instead of failing part-way (or aborting) later.
#pragma once

#include <string>
#include <vector>

// Raises the soft descriptor limit to the hard one.
void RaiseDescriptorLimit();

// True when `clients` on `threads` I/O threads fit under every limit,
// connecting from `sources` local addresses (at least 1), inside TLS with
// `tls`; otherwise false and a message naming the limit and the most
// clients it allows.
bool ClientsFit(int clients, int threads, int sources, std::string* error, bool tls = false);

// True when every address of `sources` is one this machine can connect
// from; otherwise false and which is not.
bool SourcesUsable(const std::vector<std::string>& sources, std::string* error);
