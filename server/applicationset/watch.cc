// Watch: the matching sets when a name is given, then their changes, on a stream that holds no
// thread while it waits.
#include <algorithm>
#include <set>

#include "common/common.h"
#include "server/applicationset/internal.h"
#include "server/servicekit/sent_state.h"
#include "server/servicekit/writes.h"
#include "util/gofmt/gofmt.h"
#include "util/security/security.h"
#include "util/session/session.h"

namespace vuvedu::server::applicationset {

errors::Status Server::Watch(grpc::ServerCall& call, const setsvc::ApplicationSetWatchQuery& query,
                             grpc::ServerWriter<v1alpha1::ApplicationSetWatchEvent>& out) {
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
  auto selector = kube::ParseSelector(query.selector);
  if (!selector) {
    return errors::Fail(gofmt::Errorf("error parsing labels with selectors: %w", selector.error()));
  }
  filter->selector = std::move(*selector);
  filter->name = query.name;
  filter->ns = query.app_set_namespace;
  filter->projects.insert(query.projects.begin(), query.projects.end());
  filter->claims = ::vuvedu::session::ClaimsOf(ctx);
  filter->min_version = servicekit::ParseResourceVersion(query.resource_version);

  auto passes = [this, filter](const v1alpha1::ApplicationSet& set) {
    const auto& md = set.metadata;
    if (!filter->projects.empty() && !filter->projects.contains(set.spec.template_.spec.project))
      return false;
    bool numeric = false;
    const int64_t version = servicekit::ParseResourceVersion(md.resource_version, &numeric);
    if (numeric && version < filter->min_version) return false;
    if (!filter->name.empty() && md.name != filter->name) return false;
    if (!filter->ns.empty() && md.namespace_ != filter->ns) return false;
    if (!filter->selector.Matches(md.labels)) return false;
    if (!IsNamespaceEnabled(md.namespace_)) return false;
    return rbac_.EnforceClaims(filter->claims ? &*filter->claims : nullptr,
                               kResourceApplicationSets, kActionGet, set.RBACName(o_.ns));
  };
  log::Entry entry = query.name.empty() ? log::Entry(&log::Default())
                                        : log::WithField("applicationset", query.name);

  // The changes come from the application set cache, which starts with the first call that
  // needs it: the broadcaster must have been handed its first list before the subscription, or
  // every set listed would come as a change.
  if (o_.appset_informer != nullptr && informer_handler_ != 0) {
    // A first list that does not come is waited for as any read's is; one of a resource the
    // cluster does not know never comes, and the watch has nothing to start from.
    auto listed = CacheReadable(ctx);
    if (!listed) {
      return errors::Fail(gofmt::Errorf("error listing appsets with selector: %w", listed.error()));
    }
    if (*listed && !o_.appset_informer->WaitForHandlerSync(ctx, informer_handler_)) {
      return std::unexpected(ctx.Err().value_or(context::Canceled()));
    }
  }
  // Subscribed before the current state is read: a change made while it is sent waits in the
  // queue instead of falling between the two; what the queue repeats of the state sent is
  // dropped.
  auto queue =
      std::make_shared<AppSetQueue>(static_cast<std::size_t>(common::WatchAPIBufferSize()));
  auto unsubscribe = broadcast_->handler.Subscribe(queue);
  auto sent = std::make_shared<servicekit::SentState>();
  if (!query.name.empty()) {
    std::vector<v1alpha1::ApplicationSet> sets;
    for (const auto& object : o_.appset_lister->List(filter->selector)) {
      auto set = DecodeAppSet(*object);
      if (!set) {
        unsubscribe();
        return errors::Fail(gofmt::Errorf("error listing appsets with selector: %w", set.error()));
      }
      sets.push_back(std::move(*set));
    }
    std::sort(sets.begin(), sets.end(),
              [](const auto& a, const auto& b) { return a.QualifiedName() < b.QualifiedName(); });
    for (auto& set : sets) {
      if (!passes(set)) continue;
      sent->Add(set.QualifiedName(), set.metadata.resource_version);
      if (auto st = out.Send({.type = broadcast::kAdded, .application_set = std::move(set)}); !st) {
        entry.Warnf("Unable to send stream message: %v", st.error().message());
      }
    }
  }

  auto relay = AppSetRelay::Start(
      queue, call.Detach(),
      [passes, sent](const AppSetEventRecord& record) -> std::optional<std::string> {
        const v1alpha1::ApplicationSet& set = record.event.application_set;
        if (!passes(set)) return std::nullopt;
        if (sent->Repeats(record.event.type, set.QualifiedName(), set.metadata.resource_version)) {
          return std::nullopt;
        }
        return record.Encoded();
      },
      [entry](bool ok) {
        if (!ok) entry.Warn("Unable to send stream message: the call has ended");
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

}  // namespace vuvedu::server::applicationset
