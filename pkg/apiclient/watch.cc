// The client's watch streams that reconnect.
#include <thread>

#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/applicationset/applicationset.h"
#include "util/vorn/names.h"

namespace vuvedu::apiclient {

namespace {

// Cancellation of the watch itself (the context's, or a Canceled / DeadlineExceeded status)
// ends the loop; anything else, the normal end of the stream included, is retried.
bool Stops(const context::Context& ctx, const errors::Error* err) {
  if (ctx.Done()) return true;
  if (err == nullptr) return false;
  auto code = errors::CodeOf(*err);
  return code == errors::Code::kCanceled || code == errors::Code::kDeadlineExceeded;
}

// Runs attempts until one tells to stop, waiting 1 s between them, then closes `out`. Each
// attempt opens its own connection, streams events into `out` and returns how it ended
// (nullptr for the stream's normal end).
// A server that stopped for good ends it too: no attempt would reach it again.
template <typename Event, typename Attempt>
void StartWatch(const context::Context& ctx, std::shared_ptr<const Client> client,
                std::shared_ptr<context::Channel<Event>> out, Attempt attempt) {
  std::thread([ctx, client, out, attempt = std::move(attempt)]() mutable {
    while (true) {
      std::optional<errors::Error> err = attempt();
      if (Stops(ctx, err ? &*err : nullptr) || client->ServerStopped()) break;
      if (!ctx.WaitFor(std::chrono::seconds(1))) break;
    }
    out->Close();
  }).detach();
}

// One attempt of a watch: opens the stream on the service's connection and hands its events
// to `out`, calling `seen` with each first. Returns how it ended: nullopt for the stream's
// normal end, else the failure (the context's error when the caller stopped taking events).
template <typename Req, typename Event, typename Seen>
std::optional<errors::Error> StreamInto(const context::Context& ctx,
                                        errors::Result<ServiceClient> conn,
                                        const grpc::Method<Req, Event>& method, const Req& query,
                                        context::Channel<Event>& out, Seen seen) {
  if (!conn) return conn.error();
  auto stream = conn->Stream(ctx, method, query);
  if (!stream) return stream.error();
  while (true) {
    auto event = stream->Recv();
    if (!event) return event.error();
    if (!*event) return std::nullopt;
    seen(**event);
    if (!out.Send(ctx, std::move(**event))) return ctx.Err().value_or(context::Canceled());
  }
}

}  // namespace

std::shared_ptr<context::Channel<ApplicationWatchEvent>> Client::WatchApplicationWithRetry(
    const context::Context& ctx, std::string_view qualified_name, std::string_view version) {
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  // Capacity 1: the task waits for the caller before it reads the next event.
  auto out = std::make_shared<context::Channel<ApplicationWatchEvent>>(1);
  auto self = shared_from_this();
  auto current = std::make_shared<std::string>(version);
  StartWatch(ctx, self, out, [self, ctx, out, name, ns, current]() {
    application::ApplicationQuery query{.name = name, .resource_version = *current,
                                        .app_namespace = ns};
    return StreamInto(ctx, self->NewApplicationClient(), application::kWatch, query, *out,
                      [&](const ApplicationWatchEvent& event) {
                        *current = event.application.metadata.resource_version;
                      });
  });
  return out;
}

std::shared_ptr<context::Channel<ApplicationSetWatchEvent>> Client::WatchApplicationSetWithRetry(
    const context::Context& ctx, std::string_view qualified_name, std::string_view) {
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  auto out = std::make_shared<context::Channel<ApplicationSetWatchEvent>>(1);
  auto self = shared_from_this();
  StartWatch(ctx, self, out, [self, ctx, out, name, ns]() {
    applicationset::ApplicationSetWatchQuery query{.name = name, .app_set_namespace = ns};
    return StreamInto(ctx, self->NewApplicationSetClient(), applicationset::kWatch, query, *out,
                      [](const ApplicationSetWatchEvent&) {});
  });
  return out;
}

}  // namespace vuvedu::apiclient
