// A loopback client for the load check:
//   ostrel-http-probe get PORT [TRIES]     one GET /, retried while refused
//   ostrel-http-probe hold PORT N          N idle connections, a fresh client
//                                          served meanwhile, then each of the N
//   ostrel-http-probe flood PORT N SECS    N connections held SECS, then closed
//   ostrel-http-probe port                 a loopback port that is free now
// Exit status 0 when every answer is the 200 greeting.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/server/test_client.hpp"

namespace {

using ostrel::server::testing::Client;

bool Greeted(Client& c) {
  if (!c.Send("GET / HTTP/1.1\r\nHost: probe\r\n\r\n")) return false;
  auto r = c.Read();
  return r && r->status == 200 && r->body == "Hello, World!";
}

std::uint16_t Port(const char* text) { return static_cast<std::uint16_t>(std::strtoul(text, nullptr, 10)); }

int Get(std::uint16_t port, int tries) {
  for (int i = 0; i < tries; ++i) {
    Client c(port);
    if (c.valid()) {
      if (Greeted(c)) {
        std::printf("get: 200 Hello, World!\n");
        return 0;
      }
      std::printf("get: wrong or no answer\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("get: could not connect\n");
  return 1;
}

std::vector<std::unique_ptr<Client>> Open(std::uint16_t port, int n) {
  std::vector<std::unique_ptr<Client>> held;
  held.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Client>(port);
    if (!c->valid()) {
      std::printf("connect %d of %d failed\n", i + 1, n);
      break;
    }
    held.push_back(std::move(c));
  }
  return held;
}

int Hold(std::uint16_t port, int n) {
  auto held = Open(port, n);
  if (static_cast<int>(held.size()) != n) return 1;
  std::printf("hold: %d idle connections open\n", n);
  // Let the server take them all in before the fresh client.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Client fresh(port);
  if (!fresh.valid() || !Greeted(fresh)) {
    std::printf("hold: fresh client not served\n");
    return 1;
  }
  std::printf("hold: fresh client served while %d idle connections are open\n", n);
  int served = 0;
  for (auto& c : held) served += Greeted(*c) ? 1 : 0;
  std::printf("hold: %d of %d held connections answered afterwards\n", served, n);
  return served == n ? 0 : 1;
}

int Flood(std::uint16_t port, int n, int seconds) {
  auto held = Open(port, n);
  std::printf("flood: %zu connections open\n", held.size());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  held.clear();
  std::printf("flood: closed\n");
  return 0;
}

int FreePort() {
  ostrel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(sa.sin_port)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of sockets: take the hard limit for descriptors.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "port" && argc == 2) return FreePort();
  if (cmd == "get" && (argc == 3 || argc == 4)) return Get(Port(argv[2]), argc == 4 ? std::atoi(argv[3]) : 50);
  if (cmd == "hold" && argc == 4) return Hold(Port(argv[2]), std::atoi(argv[3]));
  if (cmd == "flood" && argc == 5) return Flood(Port(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: ostrel-http-probe get PORT [TRIES] | hold PORT N | flood PORT N SECS | port\n");
  return 2;
}
