#include "port_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tessaly::test {

namespace {

// A socket of one of /proc/net/tcp{,6} whose local port is the one asked for.
struct PortSocket {
  bool listening = false;
  bool timeWait = false;  // a closed connection's remnant; no process holds it
  unsigned long inode = 0;
};

// The sockets whose local port is `port` in one of /proc/net/tcp{,6}: lines
// "sl local_address rem_address st ... inode", the address as hex
// "ADDR:PORT", state 0A for LISTEN, 06 for TIME_WAIT.
void portSockets(const char* table, std::uint16_t port, std::vector<PortSocket>& sockets) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) {
      continue;
    }
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      sockets.push_back({state == "0A", state == "06", inode});
    }
  }
}

// Inodes of the sockets listening on `port`.
void listeningInodes(const char* table, std::uint16_t port, std::vector<unsigned long>& inodes) {
  std::vector<PortSocket> sockets;
  portSockets(table, port, sockets);
  for (const PortSocket& socket : sockets) {
    if (socket.listening) {
      inodes.push_back(socket.inode);
    }
  }
}

// The command line of a process, its arguments joined by spaces.
std::string commandLine(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  if (text.empty()) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, text);
  }
  return text;
}

// The process id with a descriptor on socket `inode`; empty when none is found.
std::string socketOwnerPid(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return {};
  }
  std::string owner;
  while (owner.empty()) {
    dirent* entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      continue;
    }
    while (dirent* fd = readdir(fds)) {
      char link[64] = {};
      const std::string path = fdDir + "/" + fd->d_name;
      const ssize_t length = readlink(path.c_str(), link, sizeof(link) - 1);
      if (length > 0 && target == std::string(link, static_cast<std::size_t>(length))) {
        owner = pid;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return owner;
}

// "process <pid> (<command line>)" of socket `inode`; empty when none is found.
std::string socketOwner(unsigned long inode) {
  const std::string pid = socketOwnerPid(inode);
  return pid.empty() ? std::string() : "process " + pid + " (" + commandLine(pid) + ")";
}

// Whether a server that binds the port as ambrel does (reusing addresses and
// the port, on 127.0.0.1) could listen on it now. The probe is closed at once.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// Whether `pid` is this process or one of its ancestors.
bool selfOrAncestor(const std::string& pid) {
  for (long current = ::getpid(); current > 1;) {
    if (std::to_string(current) == pid) {
      return true;
    }
    // /proc/<pid>/stat: "pid (comm) state ppid ..."; the name may hold blanks and parentheses.
    std::ifstream in("/proc/" + std::to_string(current) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
      return false;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) {
      return false;
    }
    current = parent;
  }
  return false;
}

// Whether a socket on the port was put there on purpose: a listener of this
// process or of one of its ancestors (a test that holds the port and runs
// programs under it), or of a process whose command line names the port.
// Any other holder took the port by chance (an ephemeral port of a
// connection, or the port handed to a server that asked for port 0).
bool heldOnPurpose(const PortSocket& socket, std::uint16_t port) {
  if (!socket.listening) {
    return false;
  }
  const std::string pid = socketOwnerPid(socket.inode);
  if (pid.empty()) {
    return true;  // a listener no process shows: nothing to wait for
  }
  if (selfOrAncestor(pid)) {
    return true;
  }
  const std::string command = " " + commandLine(pid) + " ";
  const std::string number = std::to_string(port);
  for (std::size_t at = command.find(number); at != std::string::npos; at = command.find(number, at + 1)) {
    const char before = command[at - 1];
    const char after = command[at + number.size()];
    if (!std::isdigit(static_cast<unsigned char>(before)) && !std::isdigit(static_cast<unsigned char>(after))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string portHolderAfterChance(std::uint16_t port, std::chrono::seconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<PortSocket> sockets;
    portSockets("/proc/net/tcp", port, sockets);
    portSockets("/proc/net/tcp6", port, sockets);
    bool listener = false;
    for (const PortSocket& socket : sockets) {
      if (heldOnPurpose(socket, port)) {
        return portHolder(port);
      }
      listener = listener || socket.listening;
    }
    // No listener: the port is free when a server can bind it. A connection
    // of a client that did not ask to reuse addresses keeps it from servers
    // for its life and its TIME_WAIT after it; remnants of a server's own
    // connections do not.
    if (!listener && bindable(port)) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= end) {
      if (listener) {
        return portHolder(port);
      }
      for (const PortSocket& socket : sockets) {
        const std::string owner = socket.timeWait ? std::string() : socketOwner(socket.inode);
        if (!owner.empty()) {
          return "port " + std::to_string(port) + " cannot be bound: it is the local port of a connection of " + owner;
        }
      }
      return "port " + std::to_string(port) + " cannot be bound: it is the local port of a connection of no process "
             "(closed, in TIME_WAIT)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string portHolder(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  listeningInodes("/proc/net/tcp", port, inodes);
  listeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) {
    return {};
  }
  for (const unsigned long inode : inodes) {
    const std::string owner = socketOwner(inode);
    if (!owner.empty()) {
      return "port " + std::to_string(port) + " is held by " + owner;
    }
  }
  return "port " + std::to_string(port) + " is held by a listening socket (inode " + std::to_string(inodes.front()) +
         ") of no process in /proc";
}

}  // namespace tessaly::test
