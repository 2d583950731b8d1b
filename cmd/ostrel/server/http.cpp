/*
 * Serves HTTP/1.0 and 1.1 over Boost.Asio. HttpServer parses a listen address, binds an acceptor
 * and runs one io_context on several threads; each accepted socket becomes a Session. A Session
 * reads into a sliding input buffer and feeds it to a Beast parser that keeps only the method,
 * target, Host count and Expect. Each finished request fills a ResponseWriter through
 * RouteTable::Serve, and the answer is serialised into out_. Answers to pipelined requests are
 * batched and written inline on a non-blocking socket, falling back to async_write. Error answers
 * close the connection after a bounded linger.
 */
#include "cmd/ostrel/server/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "common/path.hpp"
#include "common/strings.hpp"
#include "logging/logger.hpp"

namespace ostrel::server {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lowers only ASCII A to Z; every other byte, including those of 0x80 and above, compares exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for header names and scheme prefixes, so "content-length" equals "Content-Length".
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsFold(text.substr(0, prefix.size()), prefix);
}

// Returns -1 for any non-hex character, which UnescapePath treats as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendNumber(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room and
  // r.ptr is always valid.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Escapes the five characters that matter inside an attribute value; the redirect body uses it for
// the quoted href.
void AppendEscapedHtml(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// System-category codes go through ErrnoText, so messages read like errno text; other categories
// use Boost's own message.
std::string SysText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

}  // namespace

// ---- Response writer and route table ----

Error ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  // A CR or LF in either part, a colon in the name or an empty name is refused, so one call can
  // never produce a second header line.
  const auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string_view::npos) {
    return Error("invalid header field " + Quote(name));
  }
  // Names match case-insensitively, and a match keeps its first position and original spelling:
  // setting "content-type" after "Content-Type" only replaces the value.
  for (auto& [n, v] : headers_) {
    if (EqualsFold(n, name)) {
      v.assign(value);
      return Error();
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return Error();
}

// Only buffers the body; the Session sends it with a Content-Length once the handler has returned.
std::pair<std::size_t, Error> ResponseWriter::Write(std::string_view data) {
  body_.append(data);
  return {data.size(), Error()};
}

bool ResponseWriter::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) { return EqualsFold(h.first, name); });
}

void ResponseWriter::Reset() {
  // Status 200 is the default, which is what an OPTIONS * answer relies on, since it never sets a
  // status.
  status_ = 200;
  headers_.clear();
  body_.clear();
}

Error RouteTable::Handle(std::string pattern, Handler handler) {
  // The pattern must start with '/'. Only the identical string counts as a duplicate, so "/a" and
  // "/a/" are separate routes. Registration takes the lock exclusively, while Serve only shares
  // it.
  if (pattern.empty() || pattern.front() != '/') return Error("http: invalid pattern " + Quote(pattern));
  if (!handler) return Error("http: nil handler");
  std::unique_lock lock(mu_);
  for (const auto& route : routes_) {
    if (route.first == pattern) return Error("http: multiple registrations for " + pattern);
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
  return Error();
}

void RouteTable::Serve(ResponseWriter& w, const Request& r) const {
  const std::string clean = CleanRequestPath(r.path);
  // A path that is not canonical gets a 301 to the cleaned and escaped path, with the query kept.
  // Only GET and HEAD get the small HTML body, and no handler runs.
  if (clean != r.path) {
    std::string location = EscapePath(clean);
    if (!r.query.empty()) {
      location += '?';
      location += r.query;
    }
    (void)w.SetHeader("Location", location);
    w.SetStatus(301);
    if (r.method == "GET" || r.method == "HEAD") {
      (void)w.SetHeader("Content-Type", "text/html; charset=utf-8");
      std::string body = "<a href=\"";
      AppendEscapedHtml(body, location);
      body += "\">Moved Permanently</a>.\n\n";
      (void)w.Write(body);
    }
    return;
  }
  std::shared_lock lock(mu_);
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    // A pattern ending in '/' matches its whole subtree by prefix; any other pattern matches only
    // itself. The longest match wins: with "/" and "/api/", path "/api/x" goes to "/api/", while
    // "/api" goes to "/", because "/api/" needs the trailing slash.
    const bool subtree = pattern.back() == '/';
    const bool match = subtree ? r.path.starts_with(pattern) : r.path == pattern;
    if (match && pattern.size() >= bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  // No pattern matched, not even "/", so a plain-text 404 is written.
  if (best == nullptr) {
    w.SetStatus(404);
    (void)w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("404 page not found\n");
    return;
  }
  (*best)(w, r);
}

RouteTable& DefaultRouteTable() {
  static RouteTable* table = new RouteTable();  // never destroyed: serving may outlive main
  return *table;
}

// ---- Paths ----

std::string CleanRequestPath(std::string_view path) {
  // An empty path becomes "/", and a relative one is rooted before CleanPath sees it.
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = CleanPath(path);
  // A trailing slash is put back so subtree paths keep their form; "/" is left alone so it does
  // not become "//".
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Decodes every %XX pair, %2F included, into its byte. For example, "a%20b" gives "a b". A
// truncated escape such as "%4", or a non-hex one such as "%zz", is an error, which Respond
// answers with 400.
Result<std::string> UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Fewer than two characters follow the '%'.
    if (i + 2 >= path.size()) return Error("invalid URL escape " + Quote(path.substr(i)));
    const int hi = HexValue(path[i + 1]);
    const int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return Error("invalid URL escape " + Quote(path.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and the listed punctuation pass through; everything else, including '%',
    // space and bytes of 0x80 and above, becomes %XX in upper-case hex, so a space gives "%20".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
    // strchr also finds the string's terminating NUL when c is 0, so a zero byte has to be
    // excluded here to be escaped.
    if (plain && c != 0) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string_view DetectContentType(std::string_view body) {
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    // A byte up to 0x1F other than 0x09, 0x0A, 0x0C, 0x0D and 0x1B marks the body as binary; bytes
    // 0x7F and above never do.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  // Per-thread cache rebuilt at most once per second. The returned view points into it and stays
  // valid until the same thread calls again in a later second.
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::string s;
    s.reserve(29);
    // The modulo keeps a table index in range whatever gmtime_r left in tm.
    s += kDays[tm.tm_wday % 7];
    s += ", ";
    s += static_cast<char>('0' + tm.tm_mday / 10);
    s += static_cast<char>('0' + tm.tm_mday % 10);
    s += ' ';
    s += kMonths[tm.tm_mon % 12];
    s += ' ';
    AppendNumber(s, static_cast<std::uint64_t>(tm.tm_year + 1900));
    s += ' ';
    for (const int v : {tm.tm_hour, tm.tm_min, tm.tm_sec}) {
      s += static_cast<char>('0' + v / 10);
      s += static_cast<char>('0' + v % 10);
      s += ':';
    }
    // Replaces the colon written after the seconds with the space before "GMT".
    s.back() = ' ';
    s += "GMT";
    // The usual text is 29 bytes; min keeps the copy within the 32-byte array in any case.
    cache.size = std::min(s.size(), sizeof cache.text);
    std::memcpy(cache.text, s.data(), cache.size);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

// ---- Addresses, durations, back-off ----

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  ListenAddress out;
  // An empty address means ":http", that is port 80 on every interface.
  out.text = addr.empty() ? std::string(":http") : std::string(addr);
  const std::string_view text = out.text;
  const auto fail = [&](std::string_view why) {
    return Error("address " + Quote(text) + ": " + std::string(why));
  };
  std::string_view host;
  std::string_view port;
  // Bracketed form: ":port" must follow ']' directly, and the inside must be a valid non-empty
  // IPv6 address, so "[::1]:8080" gives host "::1".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("missing port in address");
    port = text.substr(close + 2);
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.empty()) return fail("invalid IPv6 address");
    (void)v6;
  } else {
    // The last colon separates the port, so an unbracketed IPv6 address leaves colons in the host
    // and fails as too many colons.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    // Host names other than "localhost" are refused; the host must be empty or an IPv4 literal.
    if (!host.empty() && host != "localhost") {
      boost::system::error_code ec;
      (void)asio::ip::make_address_v4(std::string(host), ec);
      if (ec) return fail("host must be empty, an IP address or localhost");
    }
  }
  if (port == "http") {
    out.port = 80;
  } else if (port == "https") {
    out.port = 443;
  } else {
    if (port.empty()) return fail("missing port in address");
    // Digits only, with overflow checked after each one: "70000" fails at its fifth digit. "0" is
    // accepted, and the port the system picks is what Port() later returns.
    unsigned long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return fail("unknown port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail("invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  // Only an empty host means every interface, which Listen turns into a dual-stack bind.
  out.any = host.empty();
  return out;
}

// Output examples: 250 ns gives "250ns", 1500000 ns gives "1.5ms", 1.5 s gives "1.5s", 90 s gives
// "1m30s" and one hour gives "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool negative = ns < 0;
  // Work in unsigned so the most negative value has a magnitude too.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Appends whole and fractional parts of u / unit, dropping trailing zeros.
  const auto fixed = [](std::string& s, std::uint64_t v, std::uint64_t unit, int digits) {
    AppendNumber(s, v / unit);
    std::uint64_t frac = v % unit;
    if (frac == 0) return;
    std::string f(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
      f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  };
  if (negative) out += '-';
  if (u < 1000) {
    AppendNumber(out, u);
    out += "ns";
  } else if (u < 1000000) {
    fixed(out, u, 1000, 3);
    // Whole microseconds and up to three decimals, for values from 1000 to 999999 ns.
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    fixed(out, u, 1000000, 6);
    out += "ms";
  } else {
    // From one second up, hours and minutes are split off first; minutes are printed whenever
    // hours are, even when they are zero.
    const std::uint64_t hours = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    const std::uint64_t minutes = u / 60000000000ULL;
    u %= 60000000000ULL;
    if (hours > 0) {
      AppendNumber(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      AppendNumber(out, minutes);
      out += 'm';
    }
    fixed(out, u, 1000000000, 9);
    out += 's';
  }
  return out;
}

// Accept errors that OnAccept retries after a back-off; any other error ends Serve with a recorded
// failure.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::Next() {
  using std::chrono::milliseconds;
  // From a zero delay the sequence is 5, 10, 20 and so on up to 640 ms, then 1000 ms for every
  // later call.
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return delay_;
}

// ---- Connections ----

namespace {

// Beast's parser with callbacks that keep only what routing needs; bodies are
// read and dropped, so their size is unbounded and costs no memory.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(std::uint32_t headerLimit, std::string& method, std::string& target)
      : method_(method), target_(target) {
    // The header limit comes from the server options. Bodies have no limit because every body byte
    // is discarded. With eager off, put stops after the header, which lets Parse send 100 Continue
    // before the body arrives.
    header_limit(headerLimit);
    body_limit(boost::none);
    eager(false);
  }

  int hosts() const { return hosts_; }
  bool expectContinue() const { return expectContinue_; }
  bhttp::verb verb() const { return verb_; }
  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view methodStr, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    verb_ = method;
    version_ = version;
    method_.assign(methodStr.data(), methodStr.size());
    target_.assign(target.data(), target.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    // Host fields are counted so Respond can reject a duplicate Host, or a missing one on
    // HTTP/1.1. The Expect value is compared case-insensitively.
    if (name == bhttp::field::host) {
      ++hosts_;
    } else if (name == bhttp::field::expect && EqualsFold({value.data(), value.size()}, "100-continue")) {
      expectContinue_ = true;
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  // Reports the bytes as consumed without storing them, as does the chunk body callback below.
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string& method_;
  std::string& target_;
  bhttp::verb verb_ = bhttp::verb::unknown;
  int version_ = 11;
  int hosts_ = 0;
  bool expectContinue_ = false;
};

// Marks a read that continues the session's own chain: Asio then queues its
// completion on the current thread instead of the shared queue, sparing a
// lock and a cross-thread wake-up per request.
template <class F>
struct Continuation {
  F f;
  void operator()(const boost::system::error_code& ec, std::size_t n) { f(ec, n); }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class F>
Continuation<F> AsContinuation(F f) {
  return Continuation<F>{std::move(f)};
}

// Starting size of the input buffer, and the size it shrinks back to once drained.
constexpr std::size_t kInitialBuffer = 4096;
// Output capacity up to this size is kept between requests; anything larger is freed.
constexpr std::size_t kKeepBuffer = 16 * 1024;
// Responses to pipelined requests are gathered up to this size per write.
constexpr std::size_t kMaxBatch = 64 * 1024;
// Bytes read and dropped after an error answer before closing, so the peer
// sees the answer instead of a reset.
constexpr std::size_t kMaxLinger = 256 * 1024;

// Lives in HttpServer::Impl, and every Session refers to it, so it must outlive all sessions.
struct Shared {
  const RouteTable& routes;
  std::uint32_t headerLimit;
};

// Each pending handler captures a shared_ptr to the session, which keeps it alive; once no handler
// remains, the session and its socket are destroyed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Shared& shared)
      : socket_(std::move(socket)), shared_(shared), in_(kInitialBuffer) {}

  void Start() {
    // Answers are written inline while the socket takes them; only a full
    // send buffer falls back to an asynchronous write.
    boost::system::error_code ignored;
    // With a non-blocking socket, write_some reports would_block instead of stalling an io thread.
    socket_.non_blocking(true, ignored);
    Run();
  }

 private:
  void DoRead() {
    // With the input fully consumed, the window restarts at the front of the buffer.
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // Input grown for a long header shrinks back once it is consumed.
      if (in_.size() > kInitialBuffer) {
        in_.resize(kInitialBuffer);
        in_.shrink_to_fit();
      }
    }
    // A full buffer is first compacted to the front, then doubled up to MaxBuffer; a full buffer
    // already at MaxBuffer that still starts at 0 is answered with 431.
    if (end_ == in_.size()) {
      if (begin_ > 0) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (in_.size() < MaxBuffer()) {
        in_.resize(std::min(in_.size() * 2, MaxBuffer()));
      } else {
        // Only an unfinished header can fill the buffer; bodies are consumed.
        AppendError(431);
        Run();
        return;
      }
    }
    socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                            AsContinuation([self = shared_from_this()](const boost::system::error_code& ec,
                                                                       std::size_t n) { self->OnRead(ec, n); }));
  }

  // With a header limit of 8192 this is 20480, so the buffer grows 4096, 8192, 16384, then 20480.
  std::size_t MaxBuffer() const { return 2 * static_cast<std::size_t>(shared_.headerLimit) + 4096; }

  // Any read error, end of stream included, closes at once; a partly received request gets no
  // answer.
  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
      CloseNow();
      return;
    }
    end_ += n;
    Run();
  }

  // Answers every complete request in the buffer and writes the answers, until
  // more input is needed, a write has to wait, or the connection closes.
  void Run() {
    for (;;) {
      Parse();
      if (out_.empty()) break;
      // A false result means an async write or a close has taken over, and its completion resumes
      // the session.
      if (!WriteInline()) return;
      if (closing_) break;
    }
    if (closing_) {
      Linger();
    } else {
      DoRead();
    }
  }

  // True when all of out_ went out; otherwise the rest is on its way (or the
  // connection failed) and the completion carries on.
  bool WriteInline() {
    std::size_t done = 0;
    boost::system::error_code ec;
    while (done < out_.size()) {
      // Loops because a non-blocking write may send only part of out_.
      done += socket_.write_some(asio::const_buffer(out_.data() + done, out_.size() - done), ec);
      if (ec) break;
    }
    if (!ec) {
      ReleaseOutput();
      return true;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      CloseNow();
      return false;
    }
    // The part already sent is dropped, and async_write sends the rest. out_ is not touched again
    // until OnWrite, because Run is not re-entered meanwhile.
    out_.erase(0, done);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                        self->OnWrite(wec);
                      });
    return false;
  }

  // Turns the complete requests in the buffer into answers in out_.
  void Parse() {
    // Stops once the batch holds kMaxBatch bytes, so a long pipeline is answered in several writes
    // and the unparsed requests wait in in_.
    while (!closing_ && out_.size() < kMaxBatch) {
      if (!parser_) {
        // Stray line ends between requests are tolerated.
        while (begin_ < end_ && (in_[begin_] == '\r' || in_[begin_] == '\n')) ++begin_;
        if (begin_ == end_) break;
        // A fresh parser for each request, writing the method and target into the session's
        // strings.
        parser_.emplace(shared_.headerLimit, method_, target_);
        continueSent_ = false;
      } else if (begin_ == end_) {
        break;
      }
      boost::beast::error_code ec;
      const std::size_t n = parser_->put(asio::const_buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += n;
      // need_more only means the message is incomplete; every other error ends the connection with
      // one error answer.
      if (ec && ec != bhttp::error::need_more) {
        AppendError(ec == bhttp::error::header_limit ? 431 : 400);
        break;
      }
      // A finished request is answered and the parser dropped, and the loop goes on with the next
      // pipelined request.
      if (parser_->is_done()) {
        Respond();
        parser_.reset();
        continue;
      }
      // The interim answer is sent once per request, only on HTTP/1.1 with Expect: 100-continue,
      // and only when the header is parsed and the buffer is drained, that is, while the client is
      // waiting to send the body.
      if (parser_->is_header_done() && begin_ == end_ && !continueSent_ && parser_->expectContinue() &&
          parser_->version() == 11) {
        out_ += "HTTP/1.1 100 Continue\r\n\r\n";
        continueSent_ = true;
      }
      // No progress means the rest of the message has not arrived yet.
      if (n == 0 || begin_ == end_) break;
    }
  }

  // A burst of pipelined answers must not pin its memory to an idle
  // connection; small answers keep their buffer for the next request.
  void ReleaseOutput() {
    if (out_.capacity() > kKeepBuffer) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }

  void OnWrite(const boost::system::error_code& ec) {
    // The output buffer is released even on error, since nothing more will be written from it.
    ReleaseOutput();
    if (ec) {
      CloseNow();
      return;
    }
    if (closing_) {
      Linger();
      return;
    }
    Run();
  }

  void Respond() {
    // The parser lets only HTTP/1.0 and HTTP/1.1 through.
    const int version = parser_->version();
    const bool head = parser_->verb() == bhttp::verb::head;
    // More than one Host, or none on HTTP/1.1, is a 400 that closes the connection.
    if (parser_->hosts() > 1 || (version == 11 && parser_->hosts() == 0)) {
      AppendError(400);
      return;
    }
    // The parser decides keep-alive from the version and the Connection header.
    keepAlive_ = parser_->keep_alive();
    writer_.Reset();
    std::string_view target = target_;
    // CONNECT is refused with 405, but the connection may stay open.
    if (parser_->verb() == bhttp::verb::connect) {
      writer_.SetStatus(405);
      (void)writer_.SetHeader("Content-Type", "text/plain; charset=utf-8");
      (void)writer_.Write("405 method not allowed\n");
      AppendResponse(false);
      return;
    }
    // OPTIONS * gets an empty 200 without routing; any other method with "*" gets 400.
    if (target == "*") {
      if (parser_->verb() != bhttp::verb::options) {
        AppendError(400);
        return;
      }
      AppendResponse(head);
      return;
    }
    if (target.empty() || target.front() != '/') {
      // Absolute form: routing uses the path that follows the authority.
      std::size_t skip = 0;
      if (StartsWithFold(target, "http://")) {
        skip = 7;
      } else if (StartsWithFold(target, "https://")) {
        skip = 8;
      } else {
        AppendError(400);
        return;
      }
      const auto pathStart = target.find_first_of("/?", skip);
      target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
    }
    std::string_view rawPath = target;
    std::string_view query;
    if (const auto q = target.find('?'); q != std::string_view::npos) {
      rawPath = target.substr(0, q);
      query = target.substr(q + 1);
    }
    // A path with no '%' is copied as it is, without decoding.
    if (rawPath.find('%') == std::string_view::npos) {
      path_.assign(rawPath);
    } else {
      auto decoded = UnescapePath(rawPath);
      if (!decoded.ok()) {
        AppendError(400);
        return;
      }
      path_ = std::move(decoded.value());
    }
    // An absolute-form target with no path is routed as "/".
    if (path_.empty()) path_ = "/";
    // The request holds views into the session's strings, which stay unchanged while Serve runs.
    const Request request{method_, target_, path_, query, version};
    shared_.routes.Serve(writer_, request);
    AppendResponse(head);
  }

  void AppendStatusLine(int status) {
    out_ += "HTTP/1.1 ";
    AppendNumber(out_, static_cast<std::uint64_t>(status));
    out_ += ' ';
    // obsolete_reason gives the reason phrase for the code.
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out_.append(reason.data(), reason.size());
    out_ += "\r\n";
  }

  void AppendResponse(bool head) {
    const int status = writer_.Status();
    AppendStatusLine(status);
    for (const auto& [name, value] : writer_.Headers()) {
      // These three headers from a handler are dropped because the session always writes its own.
      if (EqualsFold(name, "Content-Length") || EqualsFold(name, "Connection") || EqualsFold(name, "Date")) continue;
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    const std::string& body = writer_.Body();
    // 1xx, 204 and 304 answers carry neither Content-Length nor a body.
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (bodyAllowed) {
      out_ += "Content-Length: ";
      AppendNumber(out_, body.size());
      out_ += "\r\n";
      // The type is sniffed only for a non-empty body that has no Content-Type from the handler.
      if (!body.empty() && !writer_.HasHeader("Content-Type")) {
        out_ += "Content-Type: ";
        out_ += DetectContentType(body);
        out_ += "\r\n";
      }
    }
    out_ += "Date: ";
    out_ += HttpDate();
    out_ += "\r\n";
    // A connection that is not kept alive is marked to close after this answer; HTTP/1.0 needs an
    // explicit keep-alive header to stay open.
    if (!keepAlive_) {
      out_ += "Connection: close\r\n";
      closing_ = true;
    } else if (parser_->version() == 10) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    // HEAD gets the real Content-Length but no body bytes.
    if (bodyAllowed && !head) out_ += body;
  }

  // An answer after which the connection closes.
  void AppendError(int status) {
    // For 400 with reason "Bad Request", Content-Length is 11 + 4 = 15, the length of "400 Bad
    // Request": three digits, a space and the reason.
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    AppendStatusLine(status);
    out_ += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    AppendNumber(out_, reason.size() + 4);
    out_ += "\r\nDate: ";
    out_ += HttpDate();
    out_ += "\r\nConnection: close\r\n\r\n";
    AppendNumber(out_, static_cast<std::uint64_t>(status));
    out_ += ' ';
    out_.append(reason.data(), reason.size());
    closing_ = true;
  }

  // Half-closes, then drops what the peer still sends until it closes too,
  // so unread input does not turn the close into a reset that destroys the
  // answer in flight.
  void Linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Reading stops once kMaxLinger bytes have been dropped; a read error or end of stream closes
    // sooner.
    if (lingered_ >= kMaxLinger) {
      CloseNow();
      return;
    }
    if (in_.size() < kInitialBuffer) in_.resize(kInitialBuffer);
    socket_.async_read_some(asio::buffer(in_.data(), in_.size()),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) {
                                self->CloseNow();
                                return;
                              }
                              self->lingered_ += n;
                              self->Linger();
                            });
  }

  void CloseNow() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Shared& shared_;
  std::vector<char> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string out_;
  std::optional<RequestParser> parser_;
  std::string method_;
  std::string target_;
  std::string path_;
  ResponseWriter writer_;
  bool keepAlive_ = true;
  bool closing_ = false;
  bool continueSent_ = false;
  std::size_t lingered_ = 0;
};

}  // namespace

// ---- Server ----

struct HttpServer::Impl {
  // A thread count of 0 means one per hardware thread, at least 1; the count is also given to
  // io_context as its concurrency hint.
  Impl(const RouteTable& routes, HttpServerOptions opts)
      : shared{routes, opts.headerLimit},
        threads(opts.threads != 0 ? opts.threads : std::max(1U, std::thread::hardware_concurrency())),
        io(static_cast<int>(threads)),
        acceptor(io),
        timer(io) {}

  void DoAccept() {
    // Handlers hold a plain pointer: the owner outlives every running handler
    // (it waits for Serve to return), and pending ones die with `io`.
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
      backoff.Reset();
      boost::system::error_code ignored;
      // No delay, so small answers go out at once instead of waiting to be merged with later data.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), shared)->Start();
      DoAccept();
      return;
    }
    // An aborted accept after Shutdown ends the accept chain quietly.
    if (ec == asio::error::operation_aborted && stopping.load()) return;
    const bool system = ec.category() == boost::system::system_category();
    // A transient error is logged and retried after the back-off delay; a success later resets the
    // delay.
    if (system && IsTransientAcceptError(ec.value())) {
      const auto delay = backoff.Next();
      logging::Print("http: Accept error: accept tcp " + localText + ": accept4: " + SysText(ec) + "; retrying in " +
                     FormatDuration(delay));
      timer.expires_after(delay);
      timer.async_wait([this](const boost::system::error_code& tec) {
        if (!tec) DoAccept();
      });
      return;
    }
    {
      // Any other error is recorded and stops io, so every thread in Serve returns and Serve
      // reports it.
      std::lock_guard lock(mu);
      failure = Error("accept tcp " + localText + ": accept4: " + SysText(ec));
    }
    io.stop();
  }

  Shared shared;
  unsigned threads;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  AcceptBackoff backoff;
  std::string localText;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::mutex mu;
  std::condition_variable idle;
  int serving = 0;  // calls of Serve in progress
  Error failure;
};

HttpServer::HttpServer(const RouteTable& routes, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(routes, options)) {}

// Stops the io_context, then blocks until every Serve call has left io.run and counted itself out.
HttpServer::~HttpServer() {
  Shutdown();
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [this] { return impl_->serving == 0; });
}

// Parses the address, chooses the endpoint, opens, sets options, binds, listens and reads back the
// local endpoint. Each socket-step failure closes the acceptor, so a later Serve is refused.
Error HttpServer::Listen(std::string_view addr) {
  auto parsed = ParseListenAddress(addr);
  if (!parsed.ok()) return Error("listen tcp: " + parsed.error().message());
  const ListenAddress& a = parsed.value();
  const auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return Error("listen tcp " + a.text + ": " + std::string(op) + ": " + SysText(ec));
  };
  tcp::endpoint endpoint;
  bool dualStack = false;
  // An empty host binds the IPv6 wildcard with v6_only off, so the one socket also takes IPv4
  // connections.
  if (a.any) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), a.port);
    dualStack = true;
  } else if (a.host == "localhost") {
    // "localhost" binds the IPv4 loopback address only.
    endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), a.port);
  } else {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(a.host, ec);
    if (ec) return Error("listen tcp: address " + Quote(a.text) + ": invalid IP address");
    endpoint = tcp::endpoint(ip, a.port);
  }
  boost::system::error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack && ec == asio::error::address_family_not_supported) {
    // No IPv6 on this machine: every IPv4 address is the next best thing.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), a.port);
    dualStack = false;
    ec.clear();
    impl_->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (dualStack) {
    impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  // Address reuse lets a restarted server bind the port while connections from its previous run
  // are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  impl_->acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  const auto local = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  // Read from the bound socket, so a request for port 0 reports the port the system picked.
  impl_->port = local.port();
  impl_->localText = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                             : local.address().to_string() + ":" + std::to_string(local.port());
  return Error();
}

std::uint16_t HttpServer::Port() const { return impl_->port.load(); }

Error HttpServer::Serve() {
  Impl& impl = *impl_;
  // Listen must have succeeded first. The serving count lets the destructor wait for this call to
  // finish.
  if (!impl.acceptor.is_open()) return Error("http: Serve before a successful Listen");
  {
    std::lock_guard lock(impl.mu);
    ++impl.serving;
  }
  impl.DoAccept();
  {
    std::vector<std::jthread> helpers;
    // The caller's thread is one of the io threads, so only threads - 1 helpers are started.
    helpers.reserve(impl.threads - 1);
    for (unsigned i = 1; i < impl.threads; ++i) {
      helpers.emplace_back([&impl] { impl.io.run(); });
    }
    impl.io.run();
    // run() returns on stop, for every thread; the jthreads join here.
  }
  // The count drops under the mutex and the waiting destructor is woken. failure stays unset
  // unless an accept failed for good.
  std::lock_guard lock(impl.mu);
  --impl.serving;
  impl.idle.notify_all();
  return impl.failure;
}

Error HttpServer::ListenAndServe(std::string_view addr) {
  // Serve runs only after Listen succeeds; otherwise Listen's error is returned.
  if (Error err = Listen(addr)) return err;
  return Serve();
}

void HttpServer::Shutdown() {
  // stopping is set before the stop, so an accept that later completes as aborted is neither
  // logged nor recorded as a failure.
  impl_->stopping = true;
  impl_->io.stop();
}

}  // namespace ostrel::server
