/*
 * Exercises credentials, proxies, rate limiting, the body cap and the idle bound over real
 * loopback sockets. Most tests build a RestConfig, make a DynamicClient or a Transport from it,
 * send requests and then compare what the other end saw, or how long the calls took, with a table
 * of cases. LoopbackProxy stands between client and server in the proxy test and runs its own
 * threads, so what it records is shared under a mutex.
 */
#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kube/dynamic.h"
#include "test/env/scoped_env.h"
#include "test/fakekube/server.h"
#include "test/loopback/server.h"

namespace vuvedu::kube {
namespace {

using testenv::ScopedEnv;

// A forward proxy on loopback. It notes the first request line of each connection ("CONNECT
// host:port ..." or "GET http://host:port/... ...") and relays the connection, whatever host it
// names, to 127.0.0.1 at the named port: a client that reaches the fake through a host name only
// the proxy "knows" has used the proxy.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zero initialisation, so the kernel picks a free one; getsockname
    // reads it back for URL().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The descriptor and its relay are recorded under one lock, because relays already running
        // use the same mutex for requests_.
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        relays_.emplace_back([this, fd] { Relay(fd); });
      }
    });
  }
  // Tears down in a fixed order. Shutting the listener down makes the blocked accept fail, which
  // ends the accept thread; after that join nothing adds to fds_ or relays_, so the loops below
  // read them without the lock.
  ~LoopbackProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    accept_.join();
    ::close(listener_);
    // A shutdown makes a relay waiting in recv or poll see the end of its stream; without it the
    // joins could wait for as long as the client keeps its connection open.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : relays_) t.join();  // no lock held: a relay may still note its request
    // Descriptors are closed only once the relays have ended, so that a number cannot be reused
    // while a relay still reads from it.
    for (int fd : fds_) ::close(fd);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, since relay threads may append while the test looks at
  // the list.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one client connection on its own thread: reads the request head, notes its first line,
  // connects to the named port on loopback and then copies bytes both ways until one side ends. It
  // only shuts the client socket down; the destructor closes it.
  void Relay(int client) {
    std::string head;
    char buf[16384];
    // A head may arrive in several pieces, and the last piece may carry bytes from beyond the
    // blank line, which are passed on below.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, n);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // The line is noted before anything is forwarded, so a test that has its answer also finds
      // the request in Requests().
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    // The port of "CONNECT host:port" or "GET http://host:port/path".
    auto sp = line.find(' ');
    std::string target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    if (auto scheme = target.find("://"); scheme != std::string::npos) {
      target = target.substr(scheme + 3);
      target = target.substr(0, target.find('/'));
    }
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    // The head of a CONNECT is meant for the proxy and is dropped, leaving only bytes the client
    // sent early, often none.
    std::string first = line.starts_with("CONNECT ") ? head.substr(head.find("\r\n\r\n") + 4)
                                                     : head;  // a plain request goes on as it came
    // The client waits for this answer before it starts TLS through the tunnel, so it goes out
    // before any byte from the server.
    if (line.starts_with("CONNECT ")) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    if (!first.empty()) ::send(server, first.data(), first.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      // Tests for any event rather than POLLIN, because poll also reports hang-ups and errors that
      // were not asked for; the recv then returns 0 or less and ends the loop. If both sides are
      // ready the client goes first, and the next poll reports the server again.
      int from = (fds[0].revents != 0) ? 0 : 1;
      ssize_t n = ::recv(fds[from].fd, buf, sizeof buf, 0);
      // The end of either direction ends both, and a short send counts as a failure.
      if (n <= 0 || ::send(fds[1 - from].fd, buf, n, MSG_NOSIGNAL) != n) break;
    }
    ::close(server);
    ::shutdown(client, SHUT_RDWR);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread accept_;
  // Guards fds_, relays_ and requests_ while the accept and relay threads run.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::vector<std::string> requests_;
};

// `proxy-url` of a kubeconfig cluster and the proxy environment carry REST requests; NO_PROXY
// and a proxy URL of the config keep the environment's proxy out.
TEST(KubeTransportTest, ProxiesCarryRequests) {
  fakekube::Server plain;
  fakekube::Server tls({.tls = true});
  LoopbackProxy proxy;
  // Nothing is expected to listen on port 1, so a request wrongly sent through this proxy fails
  // and the list with it.
  std::string dead_proxy = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    RestConfig config;
    std::string https_proxy;  // the environment, in both spellings
    std::string no_proxy;
    std::string want_request;  // "" = the proxy sees nothing
  };
  // The braces of the YAML are doubled because fmt::format reads single ones as placeholders.
  // Names under ".invalid" are reserved never to resolve, so this cluster can be reached only
  // through the proxy.
  std::string kubeconfig = fmt::format(R"(
current-context: c
contexts: [{{name: c, context: {{cluster: k, user: u}}}}]
users: [{{name: u, user: {{}}}}]
clusters: [{{name: k, cluster: {{server: "http://kube.invalid:{}", proxy-url: "{}"}}}}]
)",
                                       plain.Port(), proxy.URL());
  auto from_kubeconfig = RestConfigFromKubeConfigText(kubeconfig);
  ASSERT_TRUE(from_kubeconfig) << from_kubeconfig.error().message();
  RestConfig by_name = tls.RestConfig();
  by_name.host = fmt::format("https://localhost:{}", tls.Port());
  const Case cases[] = {
      {"kubeconfig proxy-url", *from_kubeconfig, dead_proxy, "",
       fmt::format("GET http://kube.invalid:{}/api/v1/namespaces", plain.Port())},
      {"HTTPS_PROXY", by_name, proxy.URL(), "", fmt::format("CONNECT localhost:{}", tls.Port())},
      {"NO_PROXY names the host", by_name, dead_proxy, "127.0.0.2,localhost", ""},
  };
  context::Context ctx;
  // The proxy is shared by the cases and its list only grows, so each case is judged by the
  // increase: 1 after the first, 2 after the second, still 2 after the third.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the client is made and restored at the end of each round, so one case's proxies
    // do not leak into the next.
    ScopedEnv env[] = {{"https_proxy", c.https_proxy},
                       {"HTTPS_PROXY", c.https_proxy},
                       {"http_proxy", c.https_proxy},
                       {"no_proxy", c.no_proxy},
                       {"NO_PROXY", c.no_proxy}};
    auto client = DynamicClient::New(c.config);
    ASSERT_TRUE(client) << client.error().message();
    auto list = (*client)->Resource(kNamespaces).List(ctx);
    ASSERT_TRUE(list) << list.error().message();
    auto requests = proxy.Requests();
    if (c.want_request.empty()) {
      EXPECT_EQ(requests.size(), seen);
    } else {
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_TRUE(requests.back().starts_with(c.want_request)) << requests.back();
    }
    seen = requests.size();
  }
}

// The exec plugin runs again after a 401 and once its credential has expired, and the new
// token goes out; a credential that is still good is reused.
TEST(KubeTransportTest, ExecPluginRefreshesItsCredential) {
  // mkdtemp writes the chosen name into its argument, which therefore has to be a writable array.
  char tmpl[] = "/tmp/kubeexec-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string plugin = dir + "/plugin.sh";
  // The script counts its runs in the file $COUNT, a missing file being 0, and puts the number in
  // the token, so the token tells which run produced it. $EXPIRY is pasted in as raw JSON after
  // the token. The temporary stream closes at the end of the statement, before the script is first
  // run.
  std::ofstream(plugin)
      << "#!/bin/sh\n"
         "n=$(( $(cat \"$COUNT\" 2>/dev/null || echo 0) + 1 ))\n"
         "echo $n > \"$COUNT\"\n"
         "printf '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\","
         "\"status\":{\"token\":\"tok-%s\"%s}}' $n \"$EXPIRY\"\n";
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::string server_token;  // "" = anonymous requests are fine
    std::string expiry;        // expirationTimestamp, "" = none
    bool watch;                // the requests are watches (streams) instead of lists
    int runs;                  // plugin runs after three requests
    std::string token;         // the token of the last request
  };
  // In the 401 cases the first request runs the plugin twice, tok-1 being refused and tok-2
  // accepted, and the other two reuse tok-2. A 64-bit count of nanoseconds from 1970 spans roughly
  // the years 1677 to 2262, so 1600 and 2999 both fall outside it and must still count as past and
  // future.
  const Case cases[] = {
      {"401 fetches a new token", "tok-2", "", false, 2, "tok-2"},
      {"401 on a watch fetches a new token", "tok-2", "", true, 2, "tok-2"},
      {"expired credential is fetched again", "", "2001-01-01T00:00:00Z", false, 3, "tok-3"},
      {"valid credential is cached", "", "2999-01-01T00:00:00Z", true, 1, "tok-1"},
      {"expiry before the clock's range", "", "1600-01-01T00:00:00Z", false, 3, "tok-3"},
  };
  context::Context ctx;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A counter file of its own starts each case again at tok-1.
    std::string count = dir + "/count" + std::to_string(index++);
    fakekube::Server server({.token = c.server_token});
    RestConfig rc = server.RestConfig();
    // Without a static token, the Authorization header checked at the end has to come from the
    // plugin.
    rc.bearer_token.clear();
    rc.exec = ExecConfig{.command = plugin, .env = {{"COUNT", count}}};
    // The leading comma makes the value continue the "status" object after the token.
    if (!c.expiry.empty())
      rc.exec->env.emplace_back("EXPIRY", ",\"expirationTimestamp\":\"" + c.expiry + "\"");
    auto client = DynamicClient::New(rc);
    ASSERT_TRUE(client);
    auto namespaces = (*client)->Resource(kNamespaces);
    for (int i = 0; i < 3; ++i) {
      if (c.watch) {
        auto watch = namespaces.Watch(ctx, {.resource_version = "0", .timeout_seconds = 1});
        ASSERT_TRUE(watch) << watch.error().message();
        (*watch)->Stop();
      } else {
        auto list = namespaces.List(ctx);
        ASSERT_TRUE(list) << list.error().message();
      }
    }
    std::ifstream in(count);
    int runs = 0;
    in >> runs;
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(server.LastHeader("Authorization"), "Bearer " + c.token);
  }
  std::filesystem::remove_all(dir);
}

// The rate limit of the config spaces the requests of a client, lists and watches alike.
TEST(KubeTransportTest, ConfigQPSLimitsRequests) {
  fakekube::Server server;
  context::Context ctx;
  struct Case {
    float qps;
    int burst;
    int lists;  // followed by one watch
    std::chrono::milliseconds at_least, below;
  };
  using ms = std::chrono::milliseconds;
  // The lower bound sits 10 ms under the computed 200 ms. If the watch bypassed the limiter, only
  // 3 of the 5 lists would wait, about 150 ms, and the case would fail.
  const Case cases[] = {
      {20, 2, 5, ms(190), ms(60000)},  // 2 at once, then 4 at 50 ms each
      // Off: the default 5 per second after a burst of 10 would take 10 s; the bound leaves a
      // busy machine room.
      {0, 0, 60, ms(0), ms(8000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qps);
    RestConfig rc = server.RestConfig();
    rc.qps = c.qps;
    rc.burst = c.burst;
    auto client = DynamicClient::New(rc);
    ASSERT_TRUE(client);
    auto cms = (*client)->Resource(kConfigMaps).Namespace("default");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.lists; ++i) ASSERT_TRUE(cms.List(ctx));
    auto watch = cms.Watch(ctx, {.timeout_seconds = 1});
    ASSERT_TRUE(watch);
    (*watch)->Stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// The answer has no Content-Length, so its body would end only with the connection. The handler
// sends 1 MiB of spaces at a time until a write fails or the server stops, and Do has to give up
// with an error naming the URL and the limit.
TEST(KubeTransportTest, EndlessBodiesAreCapped) {
  loopback::Server endless([](const loopback::Request&, loopback::Conn& conn) {
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) return;
    const std::string chunk(1 << 20, ' ');
    while (!conn.Stopping() && conn.Write(chunk)) {
    }
  });
  ASSERT_TRUE(endless.Start());
  RestConfig config;
  config.host = "http://" + endless.address();
  auto transport = Transport::New(config);
  ASSERT_TRUE(transport) << transport.error().message();
  HttpRequest request{.method = "GET", .path = "/deployment/api/stavel-resources"};
  auto response = (*transport)->Do(context::Background(), request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "response body of http://" + endless.address() +
                                            "/deployment/api/stavel-resources is larger than "
                                            "200 MiB");
}

// The server takes the request but never answers. The lower time bound shows that Do really waited
// for the configured second instead of failing at once; the upper one is wide to allow for a slow
// machine.
TEST(KubeTransportTest, ASilentServerFailsAfterTheIdleBound) {
  loopback::Server silent([](const loopback::Request&, loopback::Conn& conn) {
    while (!conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_TRUE(silent.Start());
  RestConfig config;
  config.host = "http://" + silent.address();
  config.idle_timeout = std::chrono::seconds(1);
  auto transport = Transport::New(config);
  ASSERT_TRUE(transport) << transport.error().message();
  auto start = std::chrono::steady_clock::now();
  auto response = (*transport)->Do(context::Background(), HttpRequest{.path = "/api"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("the server sent nothing for 1 s"), std::string::npos)
      << response.error().message();
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vuvedu::kube
