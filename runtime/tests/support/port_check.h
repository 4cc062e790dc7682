#pragma once

// Who listens on a local TCP port. Tests that serve on a fixed port check it
// first, so that a server left running beside them (another test run, the
// main job) fails them with one line naming the port and what holds it,
// instead of answering in their place.

#include <chrono>
#include <cstdint>
#include <string>

namespace tessaly::test {

// Empty when nothing listens on `port` (IPv4 or IPv6, any address); else one
// line: "port 33792 is held by process 1234 (ambrel scene.json --port 33792)",
// or, when no process shows the socket, "... by a listening socket (inode N)
// of no process in /proc".
std::string portHolder(std::uint16_t port);

// portHolder, after waiting out a holder that took the port by chance. The
// port lies in the kernel's range of ephemeral ports, so a client's
// connection of another test can have it as its local port (which keeps
// servers off it for the connection's life and a minute of TIME_WAIT after
// it), and a server of another test that asked for port 0 can be handed it.
// So while no server could bind the port only because of such holders, this
// waits, at most `patience`. A listener of this process or its ancestors, or
// of a process started with the port on its command line (a server left
// running, such as the main job's ambrel), is named at once. Empty when a
// server can bind the port.
std::string portHolderAfterChance(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(75));

}  // namespace tessaly::test

// Fails the current test (from a function returning void: SetUp or a test
// body) with that one line when something holds `port` (after a holder that
// took it by chance has had its time to let it go).
#define TESSALY_ASSERT_PORT_FREE(port)                                                  \
  do {                                                                                  \
    const std::string tessalyPortHolder = ::tessaly::test::portHolderAfterChance(port); \
    if (!tessalyPortHolder.empty()) {                                                   \
      GTEST_FAIL() << tessalyPortHolder;                                                \
    }                                                                                   \
  } while (false)
