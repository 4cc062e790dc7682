// The fixed port held before the tests that serve on it start: by a listener
// of this test's own or by a second ambrel (as the main job leaves one
// running). The helper names the listening process; every test of the
// passthrough and anchor-store programs that serves on the port, or expects
// nothing there, fails at once with one line naming the port and its holder,
// and none of them crashes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "ambrel_child.h"
#include "child_process.h"
#include "port_check.h"

namespace tessaly::test {
namespace {

constexpr std::uint16_t kPort = 33792;

// A listening TCP socket of this process on the loopback address, closed on
// exec so that the programs started here do not hold it too.
class Listener {
 public:
  explicit Listener(bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of earlier tests may linger on the port (TIME_WAIT).
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int bound = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(kPort);
      address.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    listening_ = bound == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

std::string ownProgram() {
  char path[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(PortCheck, NamesTheProcessListeningOnThePort) {
  TESSALY_ASSERT_PORT_FREE(kPort);
  const std::string self = "port 33792 is held by process " + std::to_string(::getpid()) + " (";
  struct Case {
    const char* name;
    int family;  // 0: nothing listens
  };
  const Case cases[] = {{"nothing", 0}, {"IPv4 loopback", AF_INET}, {"IPv6 loopback", AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Listener> listener;
    if (c.family != 0) {
      listener = std::make_unique<Listener>(c.family == AF_INET6);
      ASSERT_TRUE(listener->listening());
    }
    const std::string held = portHolder(kPort);
    if (c.family == 0) {
      EXPECT_EQ(held, "");
    } else {
      EXPECT_EQ(held.rfind(self, 0), 0u) << held;
      EXPECT_NE(held.find("runtime_passthrough_tests"), std::string::npos) << "the command line follows: " << held;
      EXPECT_EQ(held.find('\n'), std::string::npos) << held;
    }
  }
}

// Each program with its port tests while the port is held: every test that
// ran failed with the holder's line, and the program ended by itself with
// the failure status (no signal).
TEST(PortHeld, EveryPortTestFailsWithTheHoldersLineAndNothingCrashes) {
  TESSALY_ASSERT_PORT_FREE(kPort);
  struct Program {
    std::string path;
    const char* filter;
  };
  const Program programs[] = {
      {ownProgram(),
       "*PassthroughFrames.*:SurfaceLifetime.*:FakeServerPassthrough.*:*HostileServer.*:EnvironmentDepth.*:"
       "PassthroughStyles.*:*PixelTable.*:ProjectedGeometry.*:*ColorLuts.*:ColorLutRecords.*:"
       "PassthroughThroughLoader.*"},
      {ANCHOR_STORE_SERVER_TESTS_PATH, "*"},
      {ANCHOR_REQUESTS_TESTS_PATH, "*"},
  };
  struct Holder {
    const char* name;
    bool ambrel;
  };
  const Holder holders[] = {{"a listener of this test", false}, {"a second ambrel", true}};
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    std::unique_ptr<Listener> listener;
    AmbrelChild ambrel;
    std::string expected;
    if (holder.ambrel) {
      std::string error;
      ASSERT_TRUE(ambrel.start(error)) << error;
      expected = "port 33792 is held by process " + std::to_string(ambrel.pid()) + " (" + AMBREL_PATH + " ";
    } else {
      listener = std::make_unique<Listener>(false);
      ASSERT_TRUE(listener->listening());
      expected = "port 33792 is held by process " + std::to_string(::getpid()) + " (";
    }
    for (const Program& program : programs) {
      SCOPED_TRACE(program.path);
      const ChildResult run = runChild(program.path, {std::string("--gtest_filter=") + program.filter}, {});
      const std::string output = run.out + run.err;
      ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << output;
      EXPECT_EQ(WEXITSTATUS(run.status), 1) << output;
      const int ran = occurrences(output, "[ RUN      ]");
      EXPECT_GT(ran, 0) << output;
      // Each failed test is reported, then listed after the summary's heading.
      EXPECT_EQ(occurrences(output, "[  FAILED  ]"), 2 * ran + 1) << output;
      EXPECT_EQ(occurrences(output, expected), ran) << "one holder line per test\n" << output;
    }
  }
}

// The fixed port lies in the kernel's range of ephemeral ports, so another
// test's client connection can have it as its local port. No listener shows
// then, yet no server can bind the port: the check waits for such a
// connection to end, and names it when it outlives the wait. A port of the
// kernel's choosing stands in for the fixed one here, so that nothing left
// on the fixed port by earlier tests stands in the client's way.
TEST(PortCheck, WaitsOutAClientConnectionWhoseLocalPortItIs) {
  auto loopback = [](std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  };
  auto portOf = [](int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  };
  // A server, and a client bound to a port of its own, as a client's ephemeral port, connected to it.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in serverAddress = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress)), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  serverAddress = loopback(portOf(server));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in clientAddress = loopback(0);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&clientAddress), sizeof(clientAddress)), 0);
  const std::uint16_t port = portOf(client);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress)), 0);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  EXPECT_EQ(portHolder(port), "") << "no listener";
  const auto start = std::chrono::steady_clock::now();
  const std::string held = portHolderAfterChance(port, std::chrono::seconds(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const std::string expected = "port " + std::to_string(port) +
                               " cannot be bound: it is the local port of a connection of process " +
                               std::to_string(::getpid()) + " (";
  EXPECT_EQ(held.rfind(expected, 0), 0u) << held;

  // The connection ends during the wait (the server's side first, so the
  // client's side leaves no TIME_WAIT on the port): the port is free long
  // before the patience runs out.
  std::thread closer([client, accepted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(accepted);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(client);
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_EQ(portHolderAfterChance(port, std::chrono::seconds(30)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(10));
  closer.join();
  ::close(server);
}

}  // namespace
}  // namespace tessaly::test
