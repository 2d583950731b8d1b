#include "cmd/ostrel/server/http.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/server/server.hpp"
#include "cmd/ostrel/server/test_client.hpp"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Response;

// ---- Pure helpers ----

TEST(ParseListenAddress, Accepts) {
  // Port is an int so that literals such as 0 and 65535 compare directly with the uint16_t field.
  struct Case {
    std::string in, text, host;
    int port;
    bool any;
  };
  // The empty input and ":http" give the same result, and only an empty host sets any. Brackets
  // are stripped from an IPv6 host, and leading zeros in a decimal port are accepted ("00080" is
  // 80) while text keeps them as written.
  const Case cases[] = {
      {"", ":http", "", 80, true},
      {":http", ":http", "", 80, true},
      {":https", ":https", "", 443, true},
      {":8080", ":8080", "", 8080, true},
      {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", 0, false},
      {"0.0.0.0:65535", "0.0.0.0:65535", "0.0.0.0", 65535, false},
      {"localhost:80", "localhost:80", "localhost", 80, false},
      {"[::1]:8080", "[::1]:8080", "::1", 8080, false},
      {"[::]:http", "[::]:http", "::", 80, false},
      {"10.0.0.1:00080", "10.0.0.1:00080", "10.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.in);
    // ASSERT rather than EXPECT, because the field checks below dereference r, which an error
    // result cannot back.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->text, c.text) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->any, c.any) << c.in;
  }
}

TEST(ParseListenAddress, Refuses) {
  struct Case {
    std::string in, message;
  };
  // Every message starts with the input quoted, with a newline shown as \n inside the quotes. Port
  // names are case-sensitive (":HTTP" is unknown), a sign makes the port unknown, and any number
  // above 65535, even one far too long for an integer, is "invalid port".
  const Case cases[] = {
      {"8080", "address \"8080\": missing port in address"},
      {"127.0.0.1", "address \"127.0.0.1\": missing port in address"},
      {"127.0.0.1:", "address \"127.0.0.1:\": missing port in address"},
      {"::1:80", "address \"::1:80\": too many colons in address"},
      {"[::1:80", "address \"[::1:80\": missing ']' in address"},
      {"[::1]80", "address \"[::1]80\": missing port in address"},
      {"[1.2.3.4]:80", "address \"[1.2.3.4]:80\": invalid IPv6 address"},
      {"example.com:80", "address \"example.com:80\": host must be empty, an IP address or localhost"},
      {"1.2.3:80", "address \"1.2.3:80\": host must be empty, an IP address or localhost"},
      {":ftp", "address \":ftp\": unknown port"},
      {":HTTP", "address \":HTTP\": unknown port"},
      {":-1", "address \":-1\": unknown port"},
      {":65536", "address \":65536\": invalid port"},
      {":99999999999999999999", "address \":99999999999999999999\": invalid port"},
      {"a\nb:80", "address \"a\\nb:80\": host must be empty, an IP address or localhost"},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Below a second, one unit is used, with a fraction and no trailing zeros (1500us is 1.5ms). From
// a second up, hours, minutes and seconds are written, lower units even when zero (3600s is
// 1h0m0s). Zero is "0s", and a negative value gets a leading minus.
TEST(FormatDuration, GoStyle) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {999ns, "999ns"},      {1500ns, "1.5\xC2\xB5s"},
      {5ms, "5ms"},         {10ms, "10ms"},        {640ms, "640ms"},      {1500us, "1.5ms"},
      {1s, "1s"},           {1500ms, "1.5s"},      {90s, "1m30s"},        {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},    {-5ms, "-5ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

// 5ms doubled seven times gives 640ms; the eighth doubling (1280ms) is capped to 1s, and the cap
// holds on the tenth call. After Reset the sequence starts again at 5ms.
TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<std::string> seen;
  // The delays are compared as FormatDuration text, so this test also relies on that function.
  for (int i = 0; i < 10; ++i) seen.push_back(FormatDuration(b.Next()));
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                            "1s"}));
  b.Reset();
  EXPECT_EQ(FormatDuration(b.Next()), "5ms");
}

TEST(IsTransientAcceptError, Classes) {
  // Running out of descriptors, buffers or memory, a connection aborted or failed in the queue,
  // and EAGAIN are transient; a bad socket, argument or address is not.
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EAGAIN}) EXPECT_TRUE(IsTransientAcceptError(e)) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(IsTransientAcceptError(e)) << e;
}

// Empty and relative inputs are rooted, doubled slashes collapse, and ".." above the root stops
// there ("/a/b/../../.." is "/"). A trailing slash after a named element stays ("/a/"), but a
// final "." drops it ("/a/." is "/a"), and "/./" is "/".
TEST(CleanRequestPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},       {"", "/"},           {"a", "/a"},           {"/a/b", "/a/b"},       {"/a/", "/a/"},
      {"//a", "/a"},    {"/a//b/", "/a/b/"}, {"/a/../b", "/b"},     {"/a/./b", "/a/b"},     {"/a/.", "/a"},
      {"/a/..", "/"},   {"/..", "/"},        {"/../a/", "/a/"},     {"/a/b/../../..", "/"}, {"/.", "/"},
      {"/./", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanRequestPath(in), out) << in;
}

TEST(UnescapePath, Table) {
  // Escapes decode case-insensitively, so "%2e%2E" becomes a real ".." element and "%2F" a real
  // slash. A '%' without two hex digits after it fails, including one cut off at the end.
  EXPECT_EQ(UnescapePath("/a%20b").value(), "/a b");
  EXPECT_EQ(UnescapePath("/%2e%2E/%2F").value(), "/..//");
  EXPECT_EQ(UnescapePath("/plain").value(), "/plain");
  for (const char* bad : {"/%", "/%4", "/%zz", "/a%g0"}) EXPECT_FALSE(UnescapePath(bad).ok()) << bad;
}

// Unreserved characters, the sub-delimiters, ':' and '@' pass through. Space, '?', '#', '%', the
// backslash, control bytes and bytes above 0x7F are escaped with uppercase hex; the explicit
// length 4 keeps the NUL in its row.
TEST(EscapePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a/b"},
      {"/a b", "/a%20b"},
      {"/\\evil.com", "/%5Cevil.com"},
      {"/a?b#c%", "/a%3Fb%23c%25"},
      {std::string("/\0\r\n", 4), "/%00%0D%0A"},
      {"/~-._!$&'()*+,;=:@", "/~-._!$&'()*+,;=:@"},
      {"/\xC3\xA9", "/%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapePath(in), out) << in;
}

// CR, LF, tab and ESC still count as text, while NUL or a byte such as 0x01 makes the body binary;
// the length 3 keeps the NUL in the string.
TEST(DetectContentType, TextOrBinary) {
  EXPECT_EQ(DetectContentType("Hello, World!"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("line\r\n\ttab\x1b"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("a\0b", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("\x01"), "application/octet-stream");
}

// Only the shape is checked (weekday, two-digit day, month, four-digit year, time, GMT), since the
// value follows the clock.
TEST(HttpDate, Format) {
  EXPECT_TRUE(std::regex_match(std::string(HttpDate()),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << HttpDate();
}

// An Error tests false when it holds no failure, so EXPECT_FALSE marks success. The repeated "/"
// must fail with that exact message, and an empty Handler is refused like a bad pattern.
TEST(RouteTable, RefusesBadAndRepeatedPatterns) {
  RouteTable t;
  EXPECT_FALSE(t.Handle("/", GreetingHandler));
  EXPECT_EQ(t.Handle("/", GreetingHandler).message(), "http: multiple registrations for /");
  EXPECT_TRUE(t.Handle("", GreetingHandler));
  EXPECT_TRUE(t.Handle("a", GreetingHandler));
  EXPECT_TRUE(t.Handle("/x", Handler()));
}

// "/a/" matches a subtree and "/a/b" matches exactly. "/a/b/c" falls back to "/a/" because an
// exact pattern covers nothing below itself, and "/a" matches nothing because the subtree pattern
// needs its trailing slash.
TEST(RouteTable, LongestPatternWinsAndUnmatchedIs404) {
  RouteTable t;
  std::string hit;
  ASSERT_FALSE(t.Handle("/a/", [&](ResponseWriter&, const Request&) { hit = "/a/"; }));
  ASSERT_FALSE(t.Handle("/a/b", [&](ResponseWriter&, const Request&) { hit = "/a/b"; }));
  const std::pair<std::string, std::string> cases[] = {
      {"/a/", "/a/"}, {"/a/x/y", "/a/"}, {"/a/b", "/a/b"}, {"/a/b/c", "/a/"}, {"/b", ""}, {"/a", ""}};
  for (const auto& [path, want] : cases) {
    hit.clear();
    // A fresh writer for each row, so no row's status carries over to the next.
    ResponseWriter w;
    // Every path here is already clean, so Serve never redirects, and target and path can be the
    // same string.
    t.Serve(w, Request{"GET", path, path, "", 11});
    EXPECT_EQ(hit, want) << path;
    // The handlers set no status, so a match keeps the default 200, while a miss leaves hit empty
    // and the status at 404.
    EXPECT_EQ(w.Status(), want.empty() ? 404 : 200) << path;
  }
}

// A CR or LF in the name or value, or a colon in the name, is refused with an error. Setting the
// same name again in another case replaces the entry, so one header remains, holding the latest
// value.
TEST(ResponseWriter, RefusesHeaderSplitting) {
  ResponseWriter w;
  EXPECT_TRUE(w.SetHeader("X-A", "v\r\nInjected: 1"));
  EXPECT_TRUE(w.SetHeader("X-A\n", "v"));
  EXPECT_TRUE(w.SetHeader("X:A", "v"));
  EXPECT_FALSE(w.SetHeader("X-A", "v"));
  EXPECT_FALSE(w.SetHeader("x-a", "w"));
  ASSERT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(w.Headers()[0].second, "w");
}

// ---- Over loopback ----

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper counts each handler call; with two threads the count can change from either
    // server thread, hence the atomic.
    ASSERT_FALSE(routes_.Handle("/", [this](ResponseWriter& w, const Request& r) {
      calls_.fetch_add(1);
      GreetingHandler(w, r);
    }));
    // Two server threads and an 8192-byte header limit; the 10000-byte field in the
    // malformed-request test is chosen to exceed it.
    server_ = std::make_unique<HttpServer>(routes_, HttpServerOptions{2, 8192});
    // Port 0 lets the kernel choose a port, so Port() is read only after Listen; a zero would mean
    // nothing was bound.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // Serve blocks until Shutdown, so it runs on its own thread and keeps its result for TearDown.
    serving_ = std::jthread([this] { served_ = server_->Serve(); });
  }
  // Shutdown must come before join, or Serve never returns and join hangs. If SetUp failed before
  // the server existed, both steps are skipped, and a clean Shutdown must leave served_ without an
  // error.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_FALSE(served_) << served_.message();
    server_.reset();
  }

  // The greeting is 13 bytes of text. For HEAD the headers still announce 13 but the body must be
  // empty, and Date is checked only for its shape.
  static void ExpectGreeting(const Response& r, bool head = false) {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("content-length"), "13");
    EXPECT_TRUE(std::regex_match(r.Header("date"), std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << r.Header("date");
    EXPECT_EQ(r.body, head ? "" : "Hello, World!");
  }

  RouteTable routes_;
  std::atomic<int> calls_{0};
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::jthread serving_;
  Error served_;
};

TEST_F(Endpoint, GreetsEveryMethodAndPath) {
  struct Case {
    std::string request;
    bool head;
  };
  // One kept-alive connection carries every method, including an unknown one, an absolute-form
  // target, and bodies sent by length or chunked. Each request reaches the "/" route, which
  // matches every path.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /a/b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"POST /anything HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", false},
      {"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"PUT /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", false},
      {"DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET http://example.com/a?q HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  Client c(port_);
  ASSERT_TRUE(c.valid());
  int want = 0;
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(k.request));
    // The head flag tells Read not to wait for the body bytes that the headers announce.
    auto r = c.Read(k.head);
    ASSERT_TRUE(r) << k.request;
    ExpectGreeting(*r, k.head);
    // An HTTP/1.1 answer on a persistent connection carries no Connection header.
    EXPECT_EQ(r->Header("connection"), "") << k.request;
    EXPECT_EQ(calls_.load(), ++want) << k.request;
  }
  // HEAD really sent no body: the next answer starts right after the header.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectGreeting(*r);
}

// A target whose decoded path is not clean gets a 301 to the cleaned, re-escaped path, and the
// query is copied as received ("%20" stays). Decoding comes first, so "%2e%2e" acts as "..". A
// decoded backslash comes back as "%5C", so Location never starts with "/\". An absolute-form
// target keeps only its path.
TEST_F(Endpoint, RedirectsUncleanPathsWithoutCallingTheHandler) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../b", "/b"},
      {"/a/../b?x=1&y=%20", "/b?x=1&y=%20"},
      {"//a//b/", "/a/b/"},
      {"/./", "/"},
      {"/a/%2e%2e/c", "/c"},
      {"/x/./%5Cevil.com", "/x/%5Cevil.com"},
      {"/.//\\evil.com", "/%5Cevil.com"},
      {"http://h/a/../c?q", "/c?q"},
  };
  Client c(port_);
  ASSERT_TRUE(c.valid());
  for (const auto& [target, location] : cases) {
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently") << target;
    EXPECT_EQ(r->Header("location"), location) << target;
  }
  // HEAD gets the same redirect status with an empty body.
  ASSERT_TRUE(c.Send("HEAD /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->body, "");
  // No redirect called the handler.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Endpoint, PipelinedRequestsAnswerInOrder) {
  Client c(port_);
  ASSERT_TRUE(c.valid());
  // Two requests in one write are answered in order, the HEAD answer without a body.
  ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  ExpectGreeting(*first);
  auto second = c.Read(true);
  ASSERT_TRUE(second);
  ExpectGreeting(*second, true);

  // Many in one write, more than one answer batch, redirects mixed in.
  std::string burst;
  // Every third of the 3000 requests redirects. Those 1000 never reach the handler, so the count
  // below is the 2 from above plus 2000.
  for (int i = 0; i < 3000; ++i) burst += (i % 3 == 2) ? "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n" : "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < 3000; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    // ASSERT stops at the first mismatch, because one lost or extra answer would shift every later
    // row.
    ASSERT_EQ(r->status, i % 3 == 2 ? 301 : 200) << i;
  }
  EXPECT_EQ(calls_.load(), 2 + 2000);
}

TEST_F(Endpoint, RequestSplitIntoSingleBytes) {
  Client c(port_);
  ASSERT_TRUE(c.valid());
  const std::string req = "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  // Each byte goes out alone after a 1ms pause, so parsing must resume across partial reads of the
  // request line, the headers and the body.
  for (char ch : req) {
    ASSERT_TRUE(c.Send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectGreeting(*r);
}

TEST_F(Endpoint, Http10ClosesUnlessKeepAliveAsked) {
  {
    Client c(port_);
    // HTTP/1.0 without keep-alive gets "Connection: close" and then end of file.
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectGreeting(*r);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.AtEof());
  }
  {
    Client c(port_);
    for (int i = 0; i < 2; ++i) {
      // When keep-alive is asked for, it is echoed back and the same connection serves a second
      // request.
      ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = c.Read();
      ASSERT_TRUE(r);
      ExpectGreeting(*r);
      EXPECT_EQ(r->Header("connection"), "keep-alive");
    }
  }
  {
    Client c(port_);
    // "Connection: close" in HTTP/1.1 ends the connection after its answer, even with a second
    // request already sent behind it.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.AtEof());  // the second request is not answered
  }
  // 1 + 2 + 1 calls; the pipelined request after the close never reached the handler.
  EXPECT_EQ(calls_.load(), 4);
}

TEST_F(Endpoint, ExpectContinueGetsInterimAnswer) {
  Client c(port_);
  // The interim answer must arrive before any body byte is sent; the final answer follows only
  // after the four bytes.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectGreeting(*r);
}

TEST_F(Endpoint, AsteriskAndConnect) {
  Client c(port_);
  // "OPTIONS *" is answered by the server itself with 200 and an empty body, and CONNECT with 405;
  // neither calls the route.
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-length"), "0");
  ASSERT_TRUE(c.Send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Endpoint, MalformedRequestGets400AndOnlyThatConnectionCloses) {
  struct Case {
    std::string request;
    int status;
  };
  // Each bad request gets its own connection, an error status, "Connection: close" and then end of
  // file. The 10000-byte field row exceeds the fixture's 8192-byte limit and gets 431 instead of
  // 400.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                                  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},            // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET / HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n", 431},
  };
  Client bystander(port_);
  ASSERT_TRUE(bystander.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One good exchange first shows the bystander connection is open before any bad request arrives.
  ASSERT_TRUE(bystander.Read());
  for (const auto& k : cases) {
    Client c(port_);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    // Only 60 bytes of the request are printed, so the long header row stays readable in the log.
    ASSERT_TRUE(r) << k.request.substr(0, 60);
    EXPECT_EQ(r->status, k.status) << k.request.substr(0, 60);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.AtEof()) << k.request.substr(0, 60);
    // The connection opened before is untouched.
    ASSERT_TRUE(bystander.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto ok = bystander.Read();
    ASSERT_TRUE(ok);
    ExpectGreeting(*ok);
  }
}

TEST_F(Endpoint, UnboundedBodyIsDroppedNotStored) {
  Client c(port_);
  // 32 MiB sent in 1 MiB chunks to a handler that reads no body. If the server stopped reading,
  // the sends would stall once the socket buffers filled, so the answer shows the whole body was
  // consumed.
  const std::size_t size = 32 * 1024 * 1024;
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  const std::string chunk(1 << 20, 'z');
  for (std::size_t sent = 0; sent < size; sent += chunk.size()) ASSERT_TRUE(c.Send(chunk));
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectGreeting(*r);
}

TEST_F(Endpoint, ConcurrentClients) {
  // Eight clients send 200 requests each at the same time, and when (i + k) % 4 is 0 the request
  // goes twice in one write. Results are counted rather than asserted, because an assertion in a
  // helper thread only returns from its lambda.
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  std::atomic<int> good{0};
  {
    // The jthreads join when the block ends, so every client has finished before the totals are
    // read.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        Client c(port_);
        if (!c.valid()) return;
        for (int k = 0; k < kRequests; ++k) {
          const bool pipelined = (i + k) % 4 == 0;
          std::string req = "GET /c" + std::to_string(k) + " HTTP/1.1\r\nHost: x\r\n\r\n";
          if (pipelined) req += req;
          if (!c.Send(req)) return;
          for (int n = 0; n < (pipelined ? 2 : 1); ++n) {
            auto r = c.Read();
            if (r && r->status == 200 && r->body == "Hello, World!") good.fetch_add(1);
          }
        }
      });
    }
  }
  // Each client has 50 of 200 values of k where (i + k) % 4 is 0, so the total is 1600 + 400 =
  // 2000.
  int want = 0;
  for (int i = 0; i < kClients; ++i)
    for (int k = 0; k < kRequests; ++k) want += (i + k) % 4 == 0 ? 2 : 1;
  EXPECT_EQ(good.load(), want);
  EXPECT_EQ(calls_.load(), want);
}

TEST(HttpServerListen, ReportsBindFailures) {
  RouteTable routes;
  // first stays open for the whole test, so its port is still taken when second binds.
  HttpServer first(routes, {1, 8192});
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second(routes, {1, 8192});
  // Bind and parse errors return from Listen with a "listen tcp" prefix, and the parse error nests
  // the address parser's message.
  EXPECT_EQ(second.Listen(taken).message(), "listen tcp " + taken + ": bind: address already in use");
  HttpServer third(routes, {1, 8192});
  EXPECT_EQ(third.Listen("nowhere").message(), "listen tcp: address \"nowhere\": missing port in address");
  HttpServer fourth(routes, {1, 8192});
  // Serve without a successful Listen fails at once instead of blocking.
  EXPECT_EQ(fourth.Serve().message(), "http: Serve before a successful Listen");
}

TEST(HttpServerListen, LocalhostAndIpv6Loopback) {
  RouteTable routes;
  HttpServer a(routes, {1, 8192});
  // "localhost" binds without any name lookup. The IPv6 loopback may be missing on the host, so
  // that half is skipped rather than failed.
  ASSERT_FALSE(a.Listen("localhost:0"));
  EXPECT_NE(a.Port(), 0);
  HttpServer b(routes, {1, 8192});
  if (Error err = b.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback: " << err.message();
  EXPECT_NE(b.Port(), 0);
}

TEST(HttpServerListen, EmptyHostServesIpv4Too) {
  RouteTable routes;
  ASSERT_FALSE(routes.Handle("/", GreetingHandler));
  HttpServer s(routes, {1, 8192});
  // An empty host binds every local address, which ListenAddress marks as IPv6 dual-stack.
  ASSERT_FALSE(s.Listen(":0"));
  std::jthread serving([&] { (void)s.Serve(); });
  // Stops serving on every way out, before `serving` joins.
  const std::unique_ptr<HttpServer, void (*)(HttpServer*)> stop(&s, [](HttpServer* p) { p->Shutdown(); });
  Client c(s.Port());
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello, World!");
}

}  // namespace
}  // namespace ostrel::server

namespace ostrel::server {
namespace {

// In a child process: descriptors run out while clients connect, so accept
// fails; the back-off lines go to standard error and serving resumes once
// the clients close. Exit 0 only when a fresh client is then served.
[[noreturn]] void RunOutOfDescriptors() {
  RouteTable routes;
  // Exit code 3 marks a failed setup and 4 a server that did not recover, so neither can pass for
  // 0.
  if (routes.Handle("/", GreetingHandler)) std::_Exit(3);
  HttpServer server(routes, {1, 8192});
  if (server.Listen("127.0.0.1:0")) std::_Exit(3);
  std::jthread serving([&] { (void)server.Serve(); });
  std::vector<UniqueFd> clients;
  // The four sockets exist before the limit drops. Connecting them needs no new descriptor, but
  // every accept the server tries does.
  for (int i = 0; i < 4; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // No new descriptor fits under the limit from here on.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  // dup gives the lowest free descriptor number. With both limits at that number, every open
  // descriptor still works, but the next one would be at or past the limit, so accept fails with
  // too many open files.
  const rlimit low{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connections wait in the listen queue while each accept attempt fails and backs off.
  for (auto& c : clients) {
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::_Exit(3);
  }
  std::this_thread::sleep_for(200ms);  // 5 + 10 + 20 + 40 ms of pauses fit
  // Closing the four sockets frees descriptors under the limit, so the next accept can succeed.
  clients.clear();
  // The fresh client needs a descriptor of its own, taken from those just freed.
  testing::Client fresh(server.Port());
  const bool served = fresh.valid() && fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && fresh.Read().has_value();
  server.Shutdown();
  serving.join();
  // _Exit ends the child without running destructors, so the parent sees only this code.
  std::_Exit(served ? 0 : 4);
}

TEST(AcceptBackoffDeathTest, LogsPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory; with no descriptor left
  // it reports every checked object as invalid. The plain and ThreadSanitizer
  // builds run this test, and the load check repeats it on ostrel-serve.
  GTEST_SKIP() << "sanitizer runtime needs descriptors of its own";
#endif
  // The "threadsafe" style re-runs the test binary for the child instead of forking a process that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard error must hold the first back-off line in full, followed by the 10ms and 20ms
  // retries.
  EXPECT_EXIT(RunOutOfDescriptors(), ::testing::ExitedWithCode(0),
              "http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: accept4: too many open files; retrying in 5ms\n"
              ".*retrying in 10ms\n.*retrying in 20ms\n");
}

}  // namespace
}  // namespace ostrel::server
