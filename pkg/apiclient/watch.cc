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
template <typename Event, typename Attempt>
void StartWatch(const context::Context& ctx, std::shared_ptr<context::Channel<Event>> out,
                Attempt attempt) {
  std::thread([ctx, out, attempt = std::move(attempt)]() mutable {
    while (true) {
      std::optional<errors::Error> err = attempt();
      if (Stops(ctx, err ? &*err : nullptr)) break;
      if (!ctx.WaitFor(std::chrono::seconds(1))) break;
    }
    out->Close();
  }).detach();
}

}  // namespace

std::shared_ptr<context::Channel<ApplicationWatchEvent>> Client::WatchApplicationWithRetry(
    const context::Context& ctx, std::string_view qualified_name, std::string_view version) {
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  // Capacity 1: the task waits for the caller before it reads the next event.
  auto out = std::make_shared<context::Channel<ApplicationWatchEvent>>(1);
  auto self = shared_from_this();
  auto current = std::make_shared<std::string>(version);
  StartWatch(ctx, out, [self, ctx, out, name, ns, current]() -> std::optional<errors::Error> {
    auto conn = self->NewApplicationClient();
    if (!conn) return conn.error();
    application::ApplicationQuery query{.name = name, .resource_version = *current,
                                        .app_namespace = ns};
    auto stream = conn->Stream(ctx, application::kWatch, query);
    if (!stream) return stream.error();
    while (true) {
      auto event = stream->Recv();
      if (!event) return event.error();
      if (!*event) return std::nullopt;
      *current = (*event)->application.metadata.resource_version;
      if (!out->Send(ctx, std::move(**event))) return ctx.Err().value_or(context::Canceled());
    }
  });
  return out;
}

std::shared_ptr<context::Channel<ApplicationSetWatchEvent>> Client::WatchApplicationSetWithRetry(
    const context::Context& ctx, std::string_view qualified_name, std::string_view) {
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  auto out = std::make_shared<context::Channel<ApplicationSetWatchEvent>>(1);
  auto self = shared_from_this();
  StartWatch(ctx, out, [self, ctx, out, name, ns]() -> std::optional<errors::Error> {
    auto conn = self->NewApplicationSetClient();
    if (!conn) return conn.error();
    applicationset::ApplicationSetWatchQuery query{.name = name, .app_set_namespace = ns};
    auto stream = conn->Stream(ctx, applicationset::kWatch, query);
    if (!stream) return stream.error();
    while (true) {
      auto event = stream->Recv();
      if (!event) return event.error();
      if (!*event) return std::nullopt;
      if (!out->Send(ctx, std::move(**event))) return ctx.Err().value_or(context::Canceled());
    }
  });
  return out;
}

}  // namespace vuvedu::apiclient
