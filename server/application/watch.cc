// Watch: the current state of the matching applications, then their changes, on a stream that
// holds no thread while it waits.
#include <algorithm>

#include "server/application/internal.h"
#include "server/servicekit/sent_state.h"
#include "util/gofmt/gofmt.h"
#include "util/session/session.h"

namespace vuvedu::server::application {

errors::Status Server::Watch(grpc::ServerCall& call, const appsvc::ApplicationQuery& query,
                             grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out) {
  const context::Context& ctx = call.context();
  // What every event is checked against, shared with the relay's steps.
  struct Filter {
    std::string name;
    std::string ns;
    std::set<std::string> projects;
    std::optional<nlohmann::json> claims;
    kube::Selector selector;
    int64_t min_version = 0;
  };
  auto filter = std::make_shared<Filter>();
  filter->name = query.name;
  filter->ns = AppNamespaceOrDefault(query.app_namespace);
  const auto& projects = GetProjectsFromApplicationQuery(query);
  filter->projects.insert(projects.begin(), projects.end());
  filter->claims = ::vuvedu::session::ClaimsOf(ctx);
  auto selector = kube::ParseSelector(query.selector);
  if (!selector) {
    return std::unexpected(
        errors::Error::Wrap("error parsing labels with selectors", selector.error())
            .WithCode(errors::Code::kInvalidArgument));
  }
  filter->selector = std::move(*selector);
  filter->min_version = ParseResourceVersion(query.resource_version);
  log::Entry entry =
      query.name.empty() ? log::Entry(&log::Default()) : log::WithField("application", query.name);

  auto permitted = [this, filter](const v1alpha1::Application& app) {
    return IsApplicationPermitted(filter->selector, filter->min_version,
                                  filter->claims ? &*filter->claims : nullptr, filter->name,
                                  filter->ns, filter->projects, app);
  };

  // The changes come from the application cache, which starts with the first call that needs
  // it: the broadcaster must have been handed its first list before the subscription, or every
  // application listed would come twice.
  if (o_.app_informer != nullptr && informer_handler_ != 0) {
    // The cache's first list may not come (a cluster that refuses or does not answer): that
    // wait is bounded as every read's is, and only then is the handler waited for.
    if (auto ready = o_.app_lister->WaitReadable(ctx); !ready) {
      return std::unexpected(
          errors::Error::Wrap("error listing apps with selector", ready.error()));
    }
    if (!o_.app_informer->WaitForHandlerSync(ctx, informer_handler_)) {
      return std::unexpected(ctx.Err().value_or(context::Canceled()));
    }
  }
  // Subscribed before the current state is read: a change made while the state is sent waits
  // in the queue instead of falling between the two; what the queue repeats of the state sent
  // is dropped.
  auto queue = std::make_shared<AppQueue>(WatchAPIBufferSize());
  auto unsubscribe = broadcast_->handler.Subscribe(queue);
  auto sent = std::make_shared<servicekit::SentState>();
  if (query.resource_version.empty() || !query.name.empty()) {
    std::vector<v1alpha1::Application> apps;
    auto listed = o_.app_lister->List(ctx, filter->selector);
    if (!listed) {
      unsubscribe();
      return std::unexpected(
          errors::Error::Wrap("error listing apps with selector", listed.error()));
    }
    for (const auto& object : *listed) {
      auto app = DecodeApplication(*object);
      if (!app) {
        unsubscribe();
        return std::unexpected(
            errors::Error::Wrap("error listing apps with selector", app.error()));
      }
      apps.push_back(std::move(*app));
    }
    std::sort(apps.begin(), apps.end(),
              [](const auto& a, const auto& b) { return a.QualifiedName() < b.QualifiedName(); });
    for (auto& app : apps) {
      if (!permitted(app)) continue;
      sent->Add(app.QualifiedName(), app.metadata.resource_version);
      InferResourcesStatusHealth(app);
      if (auto st = out.Send({.type = broadcast::kAdded, .application = std::move(app)}); !st) {
        entry.Warnf("Unable to send stream message: %v", st.error().message());
      }
    }
  }

  // From here on the stream waits for changes without a thread of its own.
  auto relay = AppRelay::Start(
      queue, call.Detach(),
      [this, permitted, sent](const AppEventRecord& record) -> std::optional<std::string> {
        const v1alpha1::Application& app = record.event.application;
        if (!permitted(app)) return std::nullopt;
        if (sent->Repeats(record.event.type, app.QualifiedName(), app.metadata.resource_version)) {
          return std::nullopt;
        }
        if (app.status.resource_health_source != "appTree") return record.Encoded();
        AppEvent filled = record.event;
        InferResourcesStatusHealth(filled.application);
        return grpc::MessageTraits<AppEvent>::Encode(filled);
      },
      [entry](bool ok) {
        if (!ok) entry.Warn("Unable to send stream message: the call has ended");
      },
      // Filling in health reads the shared cache (a network round trip): never on the
      // transport's threads.
      [](const AppEventRecord& record) {
        return record.event.application.status.resource_health_source == "appTree";
      });
  const int id = watches_->Add(relay, std::move(unsubscribe));
  if (id >= 0) {
    std::weak_ptr<Watches> watches = watches_;
    ctx.OnDone([watches, id] {
      if (auto w = watches.lock()) w->End(id);
    });
  }
  return {};
}

std::size_t Server::OpenWatches() const {
  std::lock_guard lock(watches_->mu);
  return watches_->open.size();
}

}  // namespace vuvedu::server::application
