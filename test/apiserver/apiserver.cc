/*
 * Runs an API server inside the test's process. Options points it at the test control plane,
 * Serving runs an already built server on a background thread, and Served builds one and hands it
 * to a Serving. Stopping works through the context: cancelling it makes Run return, and the future
 * in running_ tells when that has happened.
 */
#include "test/apiserver/apiserver.h"

#include <memory>

#include "platform/kube/dynamic.h"
#include "test/env/eventually.h"

namespace vuvedu::testapiserver {

errors::Result<server::VuveDUServerOpts> Options(testcp::ControlPlane& cp) {
  auto client = kube::DynamicClient::New(cp.kube().RestConfig());
  if (!client) return std::unexpected(client.error());
  server::VuveDUServerOpts opts;
  opts.insecure = true;
  opts.namespace_ = cp.ns();
  opts.listen_host = "127.0.0.1";
  opts.app_clientset = *client;
  opts.kube_clientset = *client;
  opts.dynamic_clientset = *client;
  return opts;
}

Serving::~Serving() { Stop(); }

void Serving::Stop() {
  if (cancel_) cancel_();
  // wait leaves the future valid, so Stop can be repeated, as when ~Served calls it and ~Serving
  // follows.
  if (running_.valid()) running_.wait();
}

errors::Status Serving::Start(const context::Context& ctx, server::VuveDUServer& server) {
  server_ = &server;
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  server.Init(ctx_);
  auto listeners = server.Listen();
  if (!listeners) return std::unexpected(listeners.error());
  // The ports are read now because the listeners are moved into the task below.
  port_ = listeners->main->Port();
  metrics_port_ = listeners->metrics->Port();
  // The lambda's captures are const; the shared_ptr still lets it move the listeners out into Run.
  running_ = std::async(
      std::launch::async,
      [s = server_, ctx = ctx_, l = std::make_shared<server::Listeners>(std::move(*listeners))] {
        s->Run(ctx, std::move(*l));
      });
  return {};
}

bool Serving::Healthy() const {
  return testenv::Eventually([this] { return server_->HealthCheck(ctx_, "").has_value(); });
}

bool Serving::Ended(std::chrono::milliseconds timeout) const {
  // wait_for needs a valid future, which there is none of before Start.
  return running_.valid() && running_.wait_for(timeout) == std::future_status::ready;
}

Served::Served() { std::tie(ctx_, cancel_) = context::WithCancel(context::Background()); }

Served::~Served() {
  cancel_();
  serving_.Stop();
}

errors::Status Served::Start(server::VuveDUServerOpts opts) {
  auto built = server::BuildServer(ctx_, std::move(opts), {});
  if (!built) return std::unexpected(built.error());
  server_ = std::move(*built);
  if (auto started = serving_.Start(ctx_, *server_); !started) return started;
  if (!serving_.Healthy()) return errors::Fail("the server did not become healthy");
  return {};
}

}  // namespace vuvedu::testapiserver
