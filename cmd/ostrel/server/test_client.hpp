#pragma once
// A blocking loopback HTTP client for tests: raw bytes out, parsed
// responses in, so every byte the server sends is checked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace ostrel::server::testing {

struct Response {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // the header block as received

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:port; valid() tells whether it worked.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) return;
    // A hung server fails the test instead of hanging it.
    timeval tv{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd_.reset();
  }

  bool valid() const { return fd_.valid(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` means the request was HEAD, so no body follows
  // whatever Content-Length says. Empty on EOF, error or a malformed answer.
  std::optional<Response> Read(bool head = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    r.raw = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t pos = r.raw.find("\r\n");
    r.statusLine = r.raw.substr(0, pos);
    if (r.statusLine.size() < 12 || r.statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    pos += 2;
    while (pos < end) {
      const std::size_t eol = r.raw.find("\r\n", pos);
      const std::string line = r.raw.substr(pos, eol - pos);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (r.headers.count(name)) return std::nullopt;  // a repeated header is a fault here
      r.headers[name] = value;
      pos = eol + 2;
    }
    std::size_t length = 0;
    if (!head && r.status >= 200 && r.status != 204 && r.status != 304) {
      const std::string cl = r.Header("content-length");
      if (cl.empty()) return std::nullopt;  // this server always sends one
      length = std::stoul(cl);
    }
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the peer has closed: EOF with nothing left unread.
  bool AtEof() {
    if (!buf_.empty()) return false;
    char c;
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n > 0) buf_.push_back(c);
      return false;
    }
  }

  int fd() const { return fd_.get(); }

 private:
  bool Fill() {
    char tmp[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  UniqueFd fd_;
  std::string buf_;
};

}  // namespace ostrel::server::testing
