#pragma once

// Who listens on a local TCP port. Tests that serve on a fixed port check it
// first, so that a server left running beside them (another test run, the
// main job) fails them with one line naming the port and what holds it,
// instead of answering in their place.

#include <cstdint>
#include <string>

namespace tessaly::test {

// Empty when nothing listens on `port` (IPv4 or IPv6, any address); else one
// line: "port 33792 is held by process 1234 (ambrel scene.json --port 33792)",
// or, when no process shows the socket, "... by a listening socket (inode N)
// of no process in /proc".
std::string portHolder(std::uint16_t port);

}  // namespace tessaly::test

// Fails the current test (from a function returning void: SetUp or a test
// body) with that one line when something listens on `port`.
#define TESSALY_ASSERT_PORT_FREE(port)                                       \
  do {                                                                       \
    const std::string tessalyPortHolder = ::tessaly::test::portHolder(port); \
    if (!tessalyPortHolder.empty()) {                                        \
      GTEST_FAIL() << tessalyPortHolder;                                     \
    }                                                                        \
  } while (false)
