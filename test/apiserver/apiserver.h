// The API server in a test's own process, on the test control plane: the options the tests
// share, and a server run in the background until the test is done with it.
//
//   testcp::ControlPlane cp;
//   auto opts = testapiserver::Options(cp);   // plain HTTP on 127.0.0.1, in cp's namespace
//   ASSERT_TRUE(opts) << opts.error().message();
//   opts->disable_auth = true;
//   auto built = server::BuildServer(ctx, *opts, {});
//   ASSERT_TRUE(built) << built.error().message();
//   testapiserver::Serving serving;           // declared after the server it runs
//   ASSERT_TRUE(serving.Start(ctx, **built)) << ...;
//   ASSERT_TRUE(serving.Healthy());
//   Dial(serving.address());                  // "127.0.0.1:<port>"
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "server/server.h"
#include "test/controlplane/controlplane.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::testapiserver {

// Options for a server on `cp`: insecure (plain HTTP), in the control plane's namespace,
// listening on 127.0.0.1 on ports the system picks, with one dynamic client of the control
// plane as its application, Kubernetes and dynamic clientsets. Error: the client cannot be
// made from the control plane's configuration.
errors::Result<server::VuveDUServerOpts> Options(testcp::ControlPlane& cp);

// Runs a built server on a thread of its own. The server must outlive the Serving.
class Serving {
 public:
  Serving() = default;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  // Stop.
  ~Serving();

  // Starts the server's informers (Init), opens its ports (Listen) and runs it (Run) until
  // `ctx` ends or the Serving goes. Returns at once; Healthy waits for it to serve. Error:
  // Listen's.
  errors::Status Start(const context::Context& ctx, server::VuveDUServer& server);

  // Stops the server (the end of its context) and waits until Run has returned. Nothing when
  // it does not run.
  void Stop();

  // True as soon as the server passes its health check (within testenv::Eventually's wait).
  bool Healthy() const;
  // True as soon as Run has returned (within `timeout`): the server stopped by itself, for a
  // restart the settings watch asked for or a signal. False while it serves or before Start.
  bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  int port() const { return port_; }
  int metrics_port() const { return metrics_port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  server::VuveDUServer* server_ = nullptr;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::future<void> running_;
  int port_ = 0;
  int metrics_port_ = 0;
};

// A server built from options and served on a context of its own, for a test's life: both end
// with the object.
//
//   testapiserver::Served served;
//   ASSERT_TRUE(served.Start(*opts)) << ...;   // built, serving and healthy
//   Dial(served.address());
class Served {
 public:
  Served();
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Builds the server (BuildServer), serves it and waits until it passes its health check.
  // Error: the build's, Listen's, or "the server did not become healthy".
  errors::Status Start(server::VuveDUServerOpts opts);

  std::string address() const { return serving_.address(); }
  server::VuveDUServer& server() { return *server_; }
  const context::Context& ctx() const { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::unique_ptr<server::VuveDUServer> server_;
  Serving serving_;
};

}  // namespace vuvedu::testapiserver
