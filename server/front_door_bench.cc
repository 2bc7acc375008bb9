// Latency of one unary call (the version service's Version) through the API port: native gRPC,
// gRPC-web and the REST gateway, at 1 and 64 concurrent callers. Each caller has a connection
// of its own (HTTP/1.1 keep-alive for the two HTTP roads) and times every call; the counters
// give the median and the 90th percentile in microseconds, averaged over the callers.
// The floors beside them: a bare grpc++ echo server on loopback (a callback reactor that sends
// back what it reads, no registry, no handler thread) called by the same client, and a static
// asset of the size of the version answer from the same port.
//
//   build/release/server/server_bench --benchmark_filter=FrontDoor
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/apiclient/grpcweb.h"
#include "pkg/apiclient/version/version.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/log/log.h"

namespace vuvedu::server {
namespace {

// A unary call answered on grpc++'s own threads with the bytes it carried.
class EchoReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() { StartRead(&buffer_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    StartWriteAndFinish(&buffer_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  ::grpc::ByteBuffer buffer_;
};

class EchoService final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

// One server for every benchmark of the process.
struct Served {
  Served() {
    log::SetLevel(log::Level::kError);
    cp = std::make_unique<testcp::ControlPlane>();
    auto opts = testapiserver::Options(*cp);
    if (!opts) std::abort();
    opts->disable_auth = true;
    assets =
        std::filesystem::temp_directory_path() / ("front-door-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(assets);
    std::ofstream(assets / "version.json") << std::string(300, 'v');
    opts->static_assets_dir = assets.string();
    auto built = BuildServer(context::Background(), *opts, {});
    if (!built) std::abort();
    server = std::move(*built);
    if (!serving.Start(context::Background(), *server) || !serving.Healthy()) std::abort();
    port = serving.port();
    // The same registry behind a gRPC server listening on a port of its own, for comparison
    // with connections the API port hands over.
    auto own = grpc::Server::Start(server->registry(), {.address = "127.0.0.1:0"});
    if (!own) std::abort();
    own_grpc = std::move(*own);
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &echo_port);
    builder.RegisterCallbackGenericService(&echo_service);
    echo = builder.BuildAndStart();
    if (!echo || echo_port == 0) std::abort();
  }
  ~Served() { std::filesystem::remove_all(assets); }
  std::filesystem::path assets;
  EchoService echo_service;
  std::unique_ptr<::grpc::Server> echo;
  int echo_port = 0;
  std::unique_ptr<testcp::ControlPlane> cp;
  std::unique_ptr<VuveDUServer> server;
  testapiserver::Serving serving;
  std::unique_ptr<grpc::Server> own_grpc;
  int port = 0;
};

Served& Server() {
  static auto* served = new Served();
  return *served;
}

// A keep-alive HTTP/1.1 connection that sends one request at a time and reads the answer
// whole (the server answers unary calls with a Content-Length).
class HTTPConn {
 public:
  explicit HTTPConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HTTPConn() { ::close(fd_); }

  // Sends `request` and returns the answer's body.
  std::string RoundTrip(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::write(fd_, request.data() + sent, request.size() - sent);
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string_view head(buf_.data(), head_end);
    auto at = head.find("Content-Length: ");
    if (at == std::string_view::npos) std::abort();
    size_t length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
    while (buf_.size() < head_end + 4 + length) Fill();
    std::string body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  void Fill() {
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

enum class Road { kGRPC, kGRPCOwnPort, kBareEcho, kGRPCWeb, kREST, kStatic };

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] =
      benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p90_us"] =
      benchmark::Counter(micros[micros.size() * 9 / 10], benchmark::Counter::kAvgThreads);
}

void BM_FrontDoorVersion(benchmark::State& state, Road road) {
  Served& served = Server();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\n";
  if (road == Road::kGRPC || road == Road::kGRPCOwnPort || road == Road::kBareEcho) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    const int port = road == Road::kGRPC          ? served.port
                     : road == Road::kGRPCOwnPort ? served.own_grpc->port()
                                                  : served.echo_port;
    auto conn =
        grpc::BlockingNewClient(ctx, "tcp", "127.0.0.1:" + std::to_string(port), std::nullopt);
    cancel();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    const grpc::CallInfo echo{.method = "/bench.Echo/Echo"};
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      bool v =
          road == Road::kBareEcho
              ? conn->CallUnary(echo, {}, std::string()).has_value()
              : grpc::Invoke(*conn, apiclient::version::kVersion, {}, grpc::Empty{}).has_value();
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!v) std::abort();
    }
    conn->Close();
  } else {
    HTTPConn conn(served.port);
    std::string request;
    if (road == Road::kGRPCWeb) {
      const std::string frame = apiclient::grpcweb::ToFrame("");
      request = "POST /version.VersionService/Version HTTP/1.1\r\n" + host +
                "Content-Type: application/grpc-web+proto\r\nContent-Length: " +
                std::to_string(frame.size()) + "\r\n\r\n" + frame;
    } else if (road == Road::kREST) {
      request = "GET /api/version HTTP/1.1\r\n" + host + "Accept: application/json\r\n\r\n";
    } else {
      request = "GET /version.json HTTP/1.1\r\n" + host + "\r\n";
    }
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      std::string body = conn.RoundTrip(request);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      benchmark::DoNotOptimize(body);
    }
  }
  Report(state, micros);
}

BENCHMARK_CAPTURE(BM_FrontDoorVersion, grpc, Road::kGRPC)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontDoorVersion, grpc_own_port, Road::kGRPCOwnPort)
    ->Threads(1)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontDoorVersion, grpc_bare_echo, Road::kBareEcho)
    ->Threads(1)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontDoorVersion, grpc_web, Road::kGRPCWeb)
    ->Threads(1)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontDoorVersion, rest, Road::kREST)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontDoorVersion, static_asset, Road::kStatic)
    ->Threads(1)
    ->Threads(64)
    ->UseRealTime();

}  // namespace
}  // namespace vuvedu::server
