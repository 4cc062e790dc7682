/*
 * Finds unused loopback ports, polls a port until it accepts connections, and runs nghttpd as a
 * child process on such a port. The constructor picks the port, forks, and returns once the port
 * accepts or 20 seconds have passed; the destructor terminates the child and reaps it. The child's
 * output goes to a file under the given directory, which log() reads again from the start on each
 * call.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

namespace sarvo_test {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel assigns an unused one, which getsockname then reads
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool waitForPort(int port, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

EchoH2Server::EchoH2Server(const std::string& cert, const std::string& key, const std::string& dir) {
  port_ = freePort();
  logPath_ = dir + "/nghttpd.log";
  std::string docroot = dir + "/docroot";
  std::filesystem::create_directories(docroot);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string p = std::to_string(port_);
    execlp("nghttpd", "nghttpd", "-v", "--echo-upload", "-d", docroot.c_str(), p.c_str(), key.c_str(), cert.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit ends the forked copy without running the test program's
    // exit handlers.
    _exit(127);
  }
  EXPECT_TRUE(waitForPort(port_, 20)) << "nghttpd did not start";
}

EchoH2Server::~EchoH2Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string EchoH2Server::log() const {
  std::ifstream f(logPath_);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace sarvo_test
