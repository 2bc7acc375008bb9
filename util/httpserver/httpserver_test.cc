/*
 * Starts real servers on loopback and checks what clients receive, from routing and size limits to
 * streamed answers and an orderly stop. Where a test starts the server on port 0, it builds its
 * URLs from address() after Start, because the port is unknown before. Fetch and the curl
 * transport serve where a whole answer is enough, while RawClient shows pieces as they arrive.
 * Handlers run on threads of their own, so tests that need a request in flight use promises: the
 * handler reports that it was reached, then waits until the test releases it.
 */
#include "util/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "test/env/temp_dir.h"
#include "util/exec/exec.h"
#include "util/httpserver/serving.h"

namespace vuvedu::httpserver {
namespace {

// A status of 0 means that no HTTP answer came; body then holds the transport's error message,
// which the failed expectations can print.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

Answer Fetch(const std::string& url, std::string method = "GET", std::string body = "") {
  http::CurlTransport client;
  http::Request req{.method = std::move(method), .url = url};
  // An empty body leaves the request's body unset instead of sending one of zero length.
  if (!body.empty()) req.body = std::move(body);
  auto res = client.RoundTrip(req);
  if (!res) return Answer{0, res.error().message(), ""};
  return Answer{res->status, res->body, http::HeaderGet(res->header, "Content-Type")};
}

TEST(HttpServerTest, RoutesByExactPathAndSubtree) {
  auto mux = std::make_shared<ServeMux>();
  // The returned handler outlives this call, so it holds its own copy of the name. The separators
  // are written even when query and body are empty, which is why the answer to a plain GET of
  // "/metrics" ends in two spaces.
  auto echo = [](std::string name) {
    return [name](const Request& r, Response& w) {
      w.body = name + " " + r.method + " " + r.path + " " + r.query + " " + r.body;
    };
  };
  mux->Handle("/metrics", echo("metrics"));
  mux->Handle("/debug/", echo("debug"));
  // Lies inside the "/debug/" subtree, so both patterns match "/debug/pprof/heap" and only the
  // longest-match rule picks this one.
  mux->Handle("/debug/pprof/", echo("pprof"));
  mux->Handle("/json", [](const Request&, Response& w) {
    w.status = 201;
    w.header["Content-Type"] = {"application/json"};
    w.body = "{}";
  });
  mux->Handle("/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  Server server("127.0.0.1:0", mux);
  ASSERT_TRUE(server.Start());
  std::string base = "http://" + server.address();

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // "/metrics" is an exact pattern, so "/metrics/" finds nothing. "/debug/pprof" lacks the final
  // slash of the longer pattern and falls back to "/debug/". The last body is 1,048,577 bytes, one
  // above the default limit, and the handler's echo must not appear in its answer.
  const Case cases[] = {
      {"GET", "/metrics", "", 200, "metrics GET /metrics  "},
      {"GET", "/metrics?x=1", "", 200, "metrics GET /metrics x=1 "},
      {"GET", "/metrics/", "", 404, "404 page not found\n"},
      {"GET", "/debug/pprof/heap", "", 200, "pprof GET /debug/pprof/heap  "},
      {"GET", "/debug/pprof", "", 200, "debug GET /debug/pprof  "},
      {"POST", "/debug/x", "data", 200, "debug POST /debug/x  data"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"GET", "/boom", "", 500, "internal error\n"},
      {"POST", "/metrics", std::string((1 << 20) + 1, 'x'), 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Fetch(base + c.path, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
    // No handler in the table sets a type, so the default applies to the server's own 404, 413 and
    // 500 answers as well.
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  Answer json = Fetch(base + "/json");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.content_type, "application/json");

  server.Close();
  // A second Close must return without harm. The fetch after it finds nothing listening and so
  // yields status 0.
  server.Close();
  EXPECT_EQ(Fetch(base + "/metrics").status, 0);
}

// A path may have a body limit above or below the server's, for bodies of a known length and
// chunked ones alike.
TEST(HttpServerTest, BodyLimitsPerPath) {
  Server server(
      "127.0.0.1:0", [](const Request& r, Response& w) { w.body = std::to_string(r.body.size()); },
      Options{.max_body_bytes = 16, .max_body_bytes_by_path = {{"/big", 64}, {"/small", 4}}});
  ASSERT_TRUE(server.Start());
  const std::string base = "http://" + server.address();
  struct Case {
    std::string path;
    std::size_t size;
    int status;
  };
  // The limits belong to exact paths without the query: "/big?x=1" still gets 64 bytes, while
  // "/big/x" is a different path and falls back to the general 16, so 17 bytes are refused there.
  // Each limit is tried at its exact size, which passes, and at one byte more.
  const Case cases[] = {
      {"/other", 16, 200}, {"/other", 17, 413}, {"/big", 64, 200},  {"/big?x=1", 64, 200},
      {"/big", 65, 413},   {"/small", 4, 200},  {"/small", 5, 413}, {"/big/x", 17, 413},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(c.path + " " + std::to_string(c.size) + (chunked ? " chunked" : ""));
      http::CurlTransport client;
      http::Request req{.method = "POST", .url = base + c.path};
      req.body = std::string(c.size, 'x');
      // A chunked body announces no total length, so the limit has to be noticed while the body is
      // being read and not from Content-Length.
      if (chunked) req.header["Transfer-Encoding"] = {"chunked"};
      auto res = client.RoundTrip(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      // The handler answers with the size it received, so a 200 also shows that the body arrived
      // complete.
      EXPECT_EQ(res->body, c.status == 200 ? std::to_string(c.size) : "request body too large\n");
    }
  }
}

TEST(HttpServerTest, StartFailures) {
  auto mux = std::make_shared<ServeMux>();
  Server first("127.0.0.1:0", mux);
  ASSERT_TRUE(first.Start());
  // The message names the configured address, with port 0, and not the bound one.
  auto again = first.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server on 127.0.0.1:0 already started");

  // address() gives the port that the first server really holds, so this bind collides for as long
  // as that server is listening.
  Server taken(first.address(), mux);
  auto st = taken.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + first.address() + ": Address already in use");

  // Fails while the address is parsed, before any socket could be bound.
  Server no_port("127.0.0.1", mux);
  st = no_port.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1: missing port in address");
}

// Programs the process starts must not inherit the server's sockets: the listening socket and
// every accepted connection are close-on-exec.
TEST(HttpServerTest, SocketsAreCloseOnExec) {
  auto mux = std::make_shared<ServeMux>();
  // The handler captures these by reference. They are declared before the server so that they are
  // destroyed after it, and its destructor waits for running handlers.
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  mux->Handle("/hold", [&](const Request&, Response& w) {
    reached.set_value();
    released.wait();
    w.body = "done";
  });
  Server server("127.0.0.1:0", mux);
  ASSERT_TRUE(server.Start());
  // A client socket of our own (curl's are not all close-on-exec).
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(server.address().substr(10))));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server end the connection after its answer; without it the read
  // loop below would wait on a kept-alive connection.
  const std::string request = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // While the handler holds, the accepted connection is open in this process.
  reached.get_future().wait();
  // Counted so that the test cannot pass by having examined no socket at all.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The entries are symbolic links, and those of sockets read "socket:[inode]". Files, pipes and
    // the directory being listed are passed over, as is a descriptor closed since it was listed.
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the iteration's own descriptor, closed meanwhile
    ++sockets;
    // This has to stay an expectation that lets the test go on: returning here would destroy the
    // server while its handler still waits for the release, and the destructor waits for that
    // handler.
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "socket descriptor " << fd << " is inherited by children";
  }
  release.set_value();
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(client);
  // The body follows the blank line directly and nothing comes after it, so the answer was sent
  // whole and not in chunks.
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  // The listener, the accepted connection and the client.
  EXPECT_EQ(sockets, 3);
}

// Headers the request record cannot hold, or too many of them, and requests that do not
// parse: each is answered by curl's own request, and the server goes on serving new
// connections.
TEST(HttpServerTest, RefusesHeadersItCannotHoldAndMalformedRequests) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", [](const Request& r, Response& w) { w.body = "ok " + r.method; });
  Server server("127.0.0.1:0", mux);
  ASSERT_TRUE(server.Start());
  testenv::TempDir dir;
  int files = 0;
  // curl's status code for a request with the given header lines (read from a file, so that
  // they may be longer than an argument can be) and further arguments.
  auto status = [&](const std::string& headers, std::vector<std::string> args = {}) {
    // Each call writes a file under a new number, so no request reads the headers of an earlier
    // one.
    const std::string file = dir.Write("headers-" + std::to_string(++files), headers);
    // The body is discarded and only the status code is printed, so the program's output can be
    // compared with "200" or "431" directly.
    std::vector<std::string> all = {"-s",           "-o", "/dev/null", "-w",
                                    "%{http_code}", "-H", "@" + file};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://" + server.address() + "/x");
    auto out = exec::Run({.program = "curl", .args = all});
    // If curl itself fails, its error text is returned in place of the code and shows up in the
    // failed comparison.
    return out ? *out : out.error().message();
  };
  struct Case {
    std::string what;
    std::string headers;
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases;
  // All three sizes exceed the 65,533 bytes one value may have, yet even 500,000 stays below the 1
  // MiB allowed for all headers, so it is the limit on a single value that is tested.
  for (std::size_t size : {65'540, 70'000, 500'000}) {
    const std::string value(size, 'v');
    cases.push_back({"Cookie " + std::to_string(size), "Cookie: a=" + value + "\n", {}, "431"});
    cases.push_back({"Authorization " + std::to_string(size),
                     "Authorization: Bearer " + value + "\n",
                     {},
                     "431"});
    cases.push_back({"X-Other " + std::to_string(size), "X-Other: " + value + "\n", {}, "431"});
  }
  // With "X-" the name is 65,540 bytes long. The next case holds exactly 65,533 bytes of value and
  // must pass, which fixes the boundary from the other side.
  cases.push_back({"name of 65540", "X-" + std::string(65'538, 'n') + ": 1\n", {}, "431"});
  cases.push_back({"largest value held", "X-Other: " + std::string(65'533, 'v') + "\n", {}, "200"});
  // The data makes curl send a body, and the header line given here takes the place of the length
  // curl would have computed.
  cases.push_back({"malformed Content-Length", "Content-Length: 1x\n", {"--data", "a"}, "400"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status(c.headers, c.args), c.want);
    // Every refusal is followed by a plain request from a new curl process, hence on a new
    // connection, to show that the server still serves.
    EXPECT_EQ(status("X-Plain: 1\n"), "200");
  }

  // More header than the limit (1 MiB), which curl does not send: from a raw socket, reading
  // the answer's status line while the rest is still being sent.
  std::string request = "GET /x HTTP/1.1\r\nHost: here\r\n";
  // Twenty values of 60,000 bytes make 1,200,000, above the 1,048,576 allowed in total, while each
  // one alone is below the limit for a single value.
  for (int i = 0; i < 20; ++i) {
    request += "X-Part-" + std::to_string(i) + ": " + std::string(60'000, 'p') + "\r\n";
  }
  request += "\r\n";
  const std::string port = server.address().substr(server.address().rfind(':') + 1);
  // Sending runs on a daemon thread because the server may answer and close before it has taken
  // everything: a blocked or failed send then neither keeps the main thread from reading the
  // status line nor the process from exiting.
  auto raw = exec::Run({.program = "python3",
                        .args = {"-c",
                                 "import socket, sys, threading\n"
                                 "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                 "data = sys.stdin.buffer.read()\n"
                                 "threading.Thread(target=lambda: s.sendall(data), daemon=True)"
                                 ".start()\n"
                                 "print(s.makefile('rb').readline().decode().strip())\n",
                                 port},
                        .stdin_data = request});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(status("X-Plain: 1\n"), "200");
}

// Work that throws on the I/O thread is dropped; the thread serves the rest.
TEST(IOThreadTest, GoesOnAfterWorkThrows) {
  IOThread io;
  // Both pieces of work are queued on the same thread in this order, so the second runs only if
  // the exception from the first did not end that thread's loop.
  boost::asio::post(io.context(), [] { throw std::length_error("field value too large"); });
  std::promise<void> ran;
  boost::asio::post(io.context(), [&] { ran.set_value(); });
  // The wait is bounded so that a dead thread fails the test instead of hanging it.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Shutdown lets the request in flight finish and be answered, then Serve ends with
// ServerClosed(); a context that ends first ends the wait with its error.
TEST(HttpServerTest, ShutdownAnswersRequestsInFlight) {
  auto io = std::make_shared<IOThread>();
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  Server server(io, [&](const Request& r, Response& w) {
    if (r.path == "/hold") {
      reached.set_value();
      released.wait();
    }
    w.body = "answered " + r.path;
  });
  // Serve takes this socket over, so the test does not close it after handing it in. It is already
  // listening before the serving thread starts, so an early connection queues in the backlog
  // instead of being refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // The socket was bound with port 0; this call overwrites addr with the port the system chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(fd); });

  EXPECT_EQ(Fetch(base + "/quick").body, "answered /quick");
  // Fetch blocks until it has its answer, so it runs on a thread of its own while the test goes on
  // to shut the server down.
  auto held = std::async(std::launch::async, [&] { return Fetch(base + "/hold"); });
  reached.get_future().wait();

  auto [expired, cancel] =
      context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
  // The held request cannot finish within 50 ms, so this call has to give up with the context's
  // error. The request must survive that: its answer is still expected below.
  auto st = server.Shutdown(expired);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().message();
  cancel();

  // The second call has no time limit and can return only after the handler does, so it must not
  // run on the thread that releases the handler.
  auto stopped =
      std::async(std::launch::async, [&] { return server.Shutdown(context::Background()); });
  release.set_value();
  Answer a = held.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "answered /hold");
  EXPECT_TRUE(stopped.get());
  auto end = serving.get();
  // Serve reports an orderly stop as an error too, so the kind of error is what tells it from a
  // failure to accept.
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ServerClosed()));
  // No longer accepting.
  EXPECT_EQ(Fetch(base + "/quick").status, 0);
  // Close comes before Stop, while the thread that reads and writes the connections is still
  // running.
  server.Close();
  io->Stop();
}

// A raw client connection to a server's address, for answers read as they arrive.
class RawClient {
 public:
  // Connects to loopback and takes only the port from the address. A failure is kept for
  // connected() to report, because the fatal gtest assertions cannot be used in a constructor.
  explicit RawClient(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  // A failed assertion returns from Send only; the calling test carries on.
  void Send(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` has arrived (true) or the connection ends (false).
  bool ReadUntil(const std::string& text) {
    char buf[4096];
    // The search covers everything received since the connection was made, so text that arrived
    // along with an earlier match is found without another read.
    while (received_.find(text) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // The end of the connection and a read error both count as its end.
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes Close repeatable: the destructor runs it again after an explicit call and must not
    // close a descriptor number that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// A handler that flushes sends its answer in pieces while it runs; the peer going away, or the
// server shutting down, ends the request's context.
TEST(HttpServerTest, StreamedAnswers) {
  std::promise<void> second_sent;
  std::promise<void> may_end;
  auto end = may_end.get_future().share();
  std::promise<bool> ended_by_peer;
  std::promise<void> ended_by_shutdown;
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/pieces", [&](const Request&, Response& w) {
    w.header["Content-Type"] = {"application/json"};
    // The exact comparison below expects this header once, so the handler's own value must not be
    // sent in addition to the server's.
    w.header["Transfer-Encoding"] = {"chunked"};  // the server frames the answer itself
    w.body = "one\n";
    EXPECT_TRUE(w.Flush());
    w.body = "two\n";
    EXPECT_TRUE(w.Flush());
    second_sent.set_value();
    end.wait();
    // There is no Flush after this, so returning from the handler is what sends the piece,
    // followed by the empty chunk that ends the answer.
    w.body = "three\n";  // sent with the end of the answer
  });
  mux->Handle("/forever", [&](const Request& r, Response& w) {
    w.body = "tick\n";
    EXPECT_TRUE(w.Flush());
    // Blocks until the context ends. The server is not shut down before this request's part of the
    // test is over, so the client's Close is what must end it.
    r.context.Wait();
    ended_by_peer.set_value(r.context.Err().has_value());
  });
  mux->Handle("/until-shutdown", [&](const Request& r, Response& w) {
    w.body = "open\n";
    EXPECT_TRUE(w.Flush());
    r.context.Wait();
    // The context has ended by now, but an answer in flight may still be completed during
    // Shutdown, so this text has to reach the client.
    w.body = "bye\n";
    ended_by_shutdown.set_value();
  });
  Server server("127.0.0.1:0", mux);
  ASSERT_TRUE(server.Start());

  {
    RawClient client(server.address());
    ASSERT_TRUE(client.connected());
    client.Send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
    second_sent.get_future().wait();
    // Both pieces must arrive while the handler still waits for may_end, which shows that Flush
    // does not hold them back. The 4 before each is the chunk's size in hexadecimal: "one\n" is
    // four bytes.
    ASSERT_TRUE(client.ReadUntil("4\r\ntwo\n\r\n"));
    EXPECT_EQ(client.received(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "4\r\none\n\r\n4\r\ntwo\n\r\n");
    may_end.set_value();
    // This text is never sent, so the call reads up to the end of the connection and gathers the
    // rest of the answer.
    EXPECT_FALSE(client.ReadUntil("never"));  // the server closes after the last chunk
    EXPECT_TRUE(client.received().ends_with("6\r\nthree\n\r\n0\r\n\r\n")) << client.received();
  }
  {
    RawClient client(server.address());
    client.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.ReadUntil("tick"));
    client.Close();
    auto result = ended_by_peer.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
  RawClient client(server.address());
  client.Send("GET /until-shutdown HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("open"));
  // Succeeds only once the streaming handler has returned, which in turn needs Shutdown to end the
  // request's context; otherwise each would wait for the other.
  EXPECT_TRUE(server.Shutdown(context::Background()));
  ended_by_shutdown.get_future().wait();
  EXPECT_FALSE(client.ReadUntil("never"));
  EXPECT_TRUE(client.received().ends_with("4\r\nbye\n\r\n0\r\n\r\n")) << client.received();
}

}  // namespace
}  // namespace vuvedu::httpserver
