// The few operating-system services the system calls by their Windows names.
#pragma once

#include <cstdint>

// Milliseconds since the system started, as an unsigned 32-bit count that
// wraps after about 49.7 days. Any thread.
uint32_t timeGetTime();
