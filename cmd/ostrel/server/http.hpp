#pragma once
// The HTTP/1.x endpoint of the service body: a route table, the request and
// response seen by handlers, and an asynchronous server on Boost.Asio with
// Boost.Beast's request parser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ostrel::server {

struct Request {
  std::string_view method;
  std::string_view target;  // as received
  std::string_view path;    // percent-decoded
  std::string_view query;   // as received, without the '?'
  int version = 11;         // 10 or 11
};

// What a handler fills in. Status 200 unless set; Content-Length is always
// the body's size; a missing Content-Type is derived from the body.
class ResponseWriter {
 public:
  void SetStatus(int status) { status_ = status; }
  // Values holding a CR or LF are refused, so a handler cannot split the
  // header block.
  Error SetHeader(std::string_view name, std::string_view value);
  std::pair<std::size_t, Error> Write(std::string_view data);

  int Status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  bool HasHeader(std::string_view name) const;
  const std::string& Body() const { return body_; }
  // Clears everything but keeps the memory for the next request.
  void Reset();

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Patterns are paths; one ending in '/' matches its whole subtree, any other
// matches exactly, and the longest match wins.
class RouteTable {
 public:
  // Refuses an empty pattern, one not starting with '/', and a second
  // registration of a pattern.
  Error Handle(std::string pattern, Handler handler);
  // Redirects a path that is not in clean form (301 to the cleaned path, the
  // query kept), else calls the matching handler, else answers 404.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The process-wide table.
RouteTable& DefaultRouteTable();

// The cleaned form of a request path: rooted, single slashes, no "." or ".."
// elements; a trailing slash stays, because "/a/" and "/a" name different
// resources ("/a/." still becomes "/a").
std::string CleanRequestPath(std::string_view path);
// Decodes %XX escapes; a malformed escape is an error.
Result<std::string> UnescapePath(std::string_view path);
// Escapes every byte that may not stand in a URL path as is; a backslash is
// escaped too, so "/\evil" can never act as a scheme-relative reference.
std::string EscapePath(std::string_view path);

// "text/plain; charset=utf-8" unless the body holds bytes that only binary
// data holds, then "application/octet-stream".
std::string_view DetectContentType(std::string_view body);

// The current time in the HTTP date format, computed once per second and
// thread.
std::string_view HttpDate();

// A listen address resolved without any name service: "host:port" where host
// is empty (every local address), an IPv4 literal, an IPv6 literal in
// brackets, or "localhost" (127.0.0.1); port is decimal or "http"/"https".
// The empty address stands for ":http".
struct ListenAddress {
  std::string text;   // as written, ":http" for the empty address
  std::string host;   // as written, without brackets
  std::uint16_t port = 0;
  bool any = false;   // host empty: IPv6 dual-stack, else IPv4
};
Result<ListenAddress> ParseListenAddress(std::string_view addr);

// A duration as number and unit: "5ms", "1s", "1.5µs", "2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Accept failures that pass: out of descriptors or memory, and network errors
// of a connection that died in the queue.
bool IsTransientAcceptError(int err);

// The pause after each accept failure in a row: 5ms, doubling, at most 1s.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

struct HttpServerOptions {
  unsigned threads = 0;                  // 0: one per core
  std::uint32_t headerLimit = 64 * 1024;  // request line, and header fields
};

// HTTP/1.0 and 1.1 with persistent connections and pipelining, no time
// limits, no TLS. Shutdown may come from any thread; the destructor shuts
// down and waits until every Serve call has returned.
class HttpServer {
 public:
  explicit HttpServer(const RouteTable& routes, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Error Listen(std::string_view addr);
  // The bound port after a successful Listen, else 0.
  std::uint16_t Port() const;
  // Serves on the calling thread and options.threads - 1 more until Shutdown
  // (no error) or a failure that ends serving (its error).
  Error Serve();
  Error ListenAndServe(std::string_view addr);
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::server
