#include "port_check.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tessaly::test {

namespace {

// Inodes of the sockets listening on `port` in one of /proc/net/tcp{,6}:
// lines "sl local_address rem_address st ... inode", the address as hex
// "ADDR:PORT", state 0A for LISTEN.
void listeningInodes(const char* table, std::uint16_t port, std::vector<unsigned long>& inodes) {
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
    if (state != "0A" || colon == std::string::npos) {
      continue;
    }
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      inodes.push_back(inode);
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

// The process with a descriptor on socket `inode`; empty when none is found.
std::string socketOwner(unsigned long inode) {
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
        owner = "process " + pid + " (" + commandLine(pid) + ")";
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return owner;
}

}  // namespace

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
