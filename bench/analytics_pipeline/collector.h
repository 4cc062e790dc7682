#pragma once
// A loopback HTTPS/1.1 collector for the analytics bench: it answers every
// request with a two-byte body, as a real collector does, and counts the
// events that arrive in the bodies, so that a round ends on their receipt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class Collector {
 public:
  Collector(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Threads end with the process: connections stay open as long as the
    // clients keep them.
    std::thread([this] { acceptLoop(); }).detach();
  }

  int port() const { return port_; }
  // Events counted in every body so far.
  long events() const { return events_.load(); }
  // When the last body was counted.
  std::chrono::steady_clock::time_point lastReceipt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReceipt_.load()));
  }
  // Events per request since the last call.
  std::vector<int> takeSizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    out.swap(sizes_);
    return out;
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  static bool fill(SSL* ssl, std::string& buffer) {
    char chunk[65536];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool has(const std::string& headers, const char* text) {
    return headers.find(text) != std::string::npos;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      while (handleRequest(ssl, buffer)) {
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  // Reads one request from the buffer (filling it as needed), answers it and
  // counts its events; false when the connection ends.
  bool handleRequest(SSL* ssl, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(ssl, buffer)) return false;
    }
    std::string headers = buffer.substr(0, end);
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t position = end + 4;
    if (has(headers, "\nexpect: 100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SSL_write(ssl, kContinue, sizeof kContinue - 1);
    }
    std::string body;
    if (has(headers, "\ntransfer-encoding: chunked")) {
      while (true) {
        std::size_t line;
        while ((line = buffer.find("\r\n", position)) == std::string::npos) {
          if (!fill(ssl, buffer)) return false;
        }
        std::size_t size = std::strtoul(buffer.c_str() + position, nullptr, 16);
        position = line + 2;
        if (size == 0) {
          // Trailer lines, if any, up to the empty line.
          while (true) {
            while ((line = buffer.find("\r\n", position)) == std::string::npos) {
              if (!fill(ssl, buffer)) return false;
            }
            bool empty = line == position;
            position = line + 2;
            if (empty) break;
          }
          break;
        }
        while (buffer.size() < position + size + 2) {
          if (!fill(ssl, buffer)) return false;
        }
        body.append(buffer, position, size);
        position += size + 2;
      }
    } else {
      std::size_t length = 0;
      std::size_t at = headers.find("\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(headers.c_str() + at + 16, nullptr, 10);
      while (buffer.size() < position + length) {
        if (!fill(ssl, buffer)) return false;
      }
      body.assign(buffer, position, length);
      position += length;
    }
    buffer.erase(0, position);
    int count = 0;
    static const std::string kMarker = "\"name\":\"bench_event\"";
    for (std::size_t at = body.find(kMarker); at != std::string::npos; at = body.find(kMarker, at + kMarker.size())) {
      ++count;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.push_back(count);
    }
    lastReceipt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    events_ += count;
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    return SSL_write(ssl, kAnswer, sizeof kAnswer - 1) > 0;
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> events_{0};
  std::atomic<std::chrono::steady_clock::rep> lastReceipt_{0};
  std::mutex mutex_;
  std::vector<int> sizes_;
};

}  // namespace bench
