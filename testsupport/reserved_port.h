#pragma once
// Loopback TCP ports for servers that tests start in other processes, where
// the port must be written into a configuration before the server binds it.
#include <cstdint>

namespace testfix {

// A port of 127.0.0.1 that no other test process gets while this process
// lives. Ports are taken below the kernel's ephemeral range, so no socket
// bound to port 0 and no outgoing connection can take one meanwhile, and
// each is held by a lock file that parallel test processes respect. 0 when
// none is free.
std::uint16_t reserved_port();

}  // namespace testfix
