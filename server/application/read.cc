// List, Get (with the refresh wait) and ListResourceEvents.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/kube/status.h"
#include "reposerver/apiclient/clientset.h"
#include "reposerver/apiclient/repository.h"
#include "server/application/internal.h"
#include "server/cache/cache.h"
#include "server/servicekit/writes.h"
#include "util/db/db.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"
#include "util/vorn/destination.h"

namespace vuvedu::server::application {

namespace {

// How long a refresh wait goes unanswered before it says so: at most half its bound, so that a
// short bound is still announced before it passes.
constexpr std::chrono::seconds kRefreshNoticeAfter{3};

// Runs `f` when it goes out of scope.
struct OnReturn {
  // Must not be empty, because calling an empty std::function throws, and a throw out of a
  // destructor ends the process. A copy of this struct would run the function a second time.
  std::function<void()> f;
  ~OnReturn() { f(); }
};

// A text member of an object, or "" when it is absent or not a text.
std::string_view TextAt(const nlohmann::json& object, const char* outer, const char* inner) {
  auto o = object.find(outer);
  if (o == object.end() || !o->is_object()) return {};
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return {};
  // The view points into the JSON object's own string, so it is valid only while that object lives
  // unchanged.
  return i->get_ref<const std::string&>();
}

// An application of the informer cache as List sees it before deciding to decode it.
struct Candidate {
  // Not owned: List keeps the objects alive in its `objects` vector for as long as the candidates
  // are used. The repository filter sets this to null to mark a candidate for removal.
  const nlohmann::json* object;
  std::string_view name;
  std::string_view ns;
  std::string project;  // effective: "default" when unset
};

// Decodes the candidates into `items` (as many), large lists on a few threads at once: decoding
// is most of a large list's cost.
errors::Status DecodeAll(const std::vector<Candidate>& candidates,
                         std::vector<v1alpha1::Application>& items) {
  // One thread is used per full 1500 candidates, between one and four and no more than the
  // hardware reports (a report of 0 counts as 1). 3001 candidates on a machine with two or more
  // hardware threads give 3001 / 1500 = 2 threads.
  constexpr size_t kPerThread = 1500;
  const size_t threads =
      std::clamp<size_t>(candidates.size() / kPerThread, 1,
                         std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4));
  std::vector<errors::Status> results(threads);
  // Rounded up so that no candidate is left over: 3001 on 2 threads gives 1501 each, and the
  // second part is cut short at the end of the list. An empty list gives 0, and the loop does
  // nothing.
  const size_t per_part = (candidates.size() + threads - 1) / threads;
  // Each part writes only its own slot of `results` and its own range of `items`, so no lock is
  // needed. This relies on `items` having its full size beforehand. A part stops at its first
  // failure while the others carry on.
  auto decode = [&](size_t part) {
    const size_t end = std::min(candidates.size(), (part + 1) * per_part);
    for (size_t i = part * per_part; i < end; ++i) {
      if (auto st = codec::FromJSONValue(*candidates[i].object, items[i]); !st) {
        results[part] = st;
        return;
      }
    }
  };
  {
    // The inner scope matters: leaving it joins the helper threads, so `results` is read only
    // after all of them have finished. The calling thread decodes part 0 itself.
    std::vector<std::jthread> helpers;
    for (size_t part = 1; part < threads; ++part) helpers.emplace_back(decode, part);
    decode(0);
  }
  // When several parts failed, the error of the lowest part is the one reported, whichever failed
  // first in time.
  for (auto& st : results) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

errors::Result<v1alpha1::ApplicationList> Server::List(
    const context::Context& ctx, const appsvc::ApplicationQuery& query) const {
  auto selector = kube::ParseSelector(query.selector);
  if (!selector) {
    // A selector that does not parse is the caller's mistake and gets its own code, unlike the
    // listing errors further down.
    return std::unexpected(errors::Error::Wrap("error parsing the selector", selector.error())
                               .WithCode(errors::Code::kInvalidArgument));
  }
  auto listed = query.app_namespace.empty()
                    ? o_.app_lister->List(ctx, *selector)
                    : o_.app_lister->Namespace(query.app_namespace).List(ctx, *selector);
  if (!listed) {
    return std::unexpected(
        errors::Error::Wrap("error listing apps with selectors", listed.error()));
  }
  std::vector<kube::Object> objects = std::move(*listed);

  // The filters read the cached objects as they are; only what is kept is decoded, once, in
  // the answer's order.
  std::vector<Candidate> candidates;
  // From here on the candidates hold pointers and views into `objects`, which must therefore stay
  // untouched until DecodeAll has run.
  candidates.reserve(objects.size());
  for (const auto& object : objects) {
    std::string_view project = TextAt(*object, "spec", "project");
    candidates.push_back({.object = object.get(),
                          .name = TextAt(*object, "metadata", "name"),
                          .ns = TextAt(*object, "metadata", "namespace"),
                          .project = project.empty() ? "default" : std::string(project)});
  }
  // A name keeps at most one candidate, the first in the lister's order. The project, repository
  // and permission filters below then apply to that one, so the answer may still be empty.
  if (!query.name.empty()) {
    auto first = std::find_if(candidates.begin(), candidates.end(),
                              [&](const Candidate& c) { return c.name == query.name; });
    std::vector<Candidate> only;
    if (first != candidates.end()) only.push_back(std::move(*first));
    candidates = std::move(only);
  }
  // Compares the effective project, so a query for "default" also finds applications whose spec
  // sets none.
  if (const auto& projects = GetProjectsFromApplicationQuery(query); !projects.empty()) {
    std::erase_if(candidates, [&](const Candidate& c) {
      return std::find(projects.begin(), projects.end(), c.project) == projects.end();
    });
  }
  if (!query.repo.empty()) {
    // The repository comes from GetSource, which needs a decoded spec, so this filter decodes that
    // part alone; a missing spec is read as an empty object. A spec that cannot be decoded fails
    // the whole list rather than dropping its application.
    for (auto& c : candidates) {
      auto spec = codec::FromJSONValue<v1alpha1::ApplicationSpec>(
          c.object->value("spec", nlohmann::json::object()));
      if (!spec) {
        return std::unexpected(
            errors::Error::Wrap("error listing apps with selectors", spec.error()));
      }
      if (spec->GetSource().repo_url != query.repo) c.object = nullptr;
    }
    std::erase_if(candidates, [](const Candidate& c) { return c.object == nullptr; });
  }
  // The caller's claims are read once for the whole list.
  const auto claims = ::vuvedu::session::ClaimsOf(ctx);
  const nlohmann::json* claims_ptr = claims ? &*claims : nullptr;
  // The namespace test comes first and spares the permission check for applications in namespaces
  // that are not enabled. What the caller may not get is left out silently, with no error to show
  // that it exists.
  std::erase_if(candidates, [&](const Candidate& c) {
    const std::string ns(c.ns);
    return !IsNamespaceEnabled(ns) ||
           !rbac_.EnforceClaims(claims_ptr, kResourceApplications, kActionGet,
                                security::RBACName(o_.ns, c.project, ns, c.name));
  });
  // Sorted after filtering, so only what is kept costs anything. Applications with the same name
  // in different namespaces stay in the lister's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

  v1alpha1::ApplicationList out;
  // DecodeAll writes by index and does not grow the list, so the size must be set first.
  out.items.resize(candidates.size());
  if (auto st = DecodeAll(candidates, out.items); !st) {
    return std::unexpected(errors::Error::Wrap("error listing apps with selectors", st.error()));
  }
  out.metadata.resource_version = o_.app_informer->LastSyncResourceVersion();
  return out;
}

errors::Result<v1alpha1::Application> Server::Get(const context::Context& ctx,
                                                  const appsvc::ApplicationQuery& query) const {
  const auto& projects = GetProjectsFromApplicationQuery(query);
  if (projects.size() > 1) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      "multiple projects specified - the get endpoint accepts either zero or one "
                      "project"));
  }
  const std::string project = projects.empty() ? "" : projects.front();
  const std::string ns = AppNamespaceOrDefault(query.app_namespace);
  auto got = GetApplicationEnforceRBACClient(ctx, kActionGet, project, ns, query.name,
                                             query.resource_version);
  if (!got) return std::unexpected(got.error());
  auto& [app, proj] = *got;
  // Without a refresh the application is answered as just read, and nothing is subscribed or
  // patched.
  if (!query.refresh) {
    InferResourcesStatusHealth(app);
    // `app` is a structured binding into `got`, which a plain return would copy; the move avoids
    // that.
    return std::move(app);
  }
  const bool hard = *query.refresh == v1alpha1::kRefreshTypeHard;

  // The controller's answer comes through the application cache, which starts with the first
  // call that needs it. Subscribed before the refresh is asked for, so that the answer cannot
  // pass unseen.
  if (o_.app_informer != nullptr) o_.app_informer->Demand();
  auto queue = std::make_shared<AppQueue>(WatchAPIBufferSize());
  auto unsubscribe =
      broadcast_->handler.Subscribe(queue, {[name = query.name, ns](const AppEventRecord& e) {
                                      return e.event.application.metadata.name == name &&
                                             e.event.application.metadata.namespace_ == ns;
                                    }});
  // Covers every way out from here on, including a failed patch and a wait that runs out, so the
  // subscription never outlives the call.
  OnReturn unsubscribe_on_return{std::move(unsubscribe)};

  auto patched = vorn::RefreshApp(ctx, Applications(ns), query.name,
                                  hard ? v1alpha1::kRefreshTypeHard : v1alpha1::kRefreshTypeNormal,
                                  /*hydrate=*/true);
  if (!patched) {
    return std::unexpected(errors::Error::Wrap("error refreshing the app", patched.error()));
  }
  // Runs to its end before the wait begins. The server's limit is measured only afterwards, so
  // time spent here does not count against it, while a deadline set by the caller keeps running.
  if (hard) HardRefreshDetails(ctx, app, *patched, proj);

  // A caller that set no deadline may wait on a cluster that runs no controller: the server's
  // limit, when it has one, bounds the wait then.
  context::Context wait_ctx = ctx;
  // A function that does nothing stands in for the cases without a time-out, since OnReturn calls
  // whatever it is given.
  context::CancelFunc end_wait = [] {};
  context::Duration bound{0};
  std::string ends = "the wait ends only with the request";
  if (auto deadline = ctx.Deadline()) {
    // May be zero or negative when the deadline has already passed; the notice time below then
    // falls back to its fixed delay.
    bound = *deadline - context::Clock::now();
    ends = "the wait ends at the command's time-out";
  } else if (o_.controller_wait_limit.count() > 0) {
    bound = o_.controller_wait_limit;
    std::tie(wait_ctx, end_wait) = context::WithTimeout(ctx, bound);
    ends = "giving up after " + duration::FormatDuration(bound) + " without an answer";
  }
  // Taken after the branches above, because it copies the function: earlier it would hold the
  // empty one and the time-out would not be cancelled on return.
  OnReturn end_wait_on_return{end_wait};
  std::optional<context::Time> notice_at;
  if (o_.controller_wait_notice) {
    // With a bound of 4 s the notice is due after min(3 s, 2 s) = 2 s, with 60 s after 3 s, and
    // without a bound also after 3 s.
    notice_at = context::Clock::now() +
                (bound.count() > 0 ? std::min<context::Duration>(kRefreshNoticeAfter, bound / 2)
                                   : context::Duration(kRefreshNoticeAfter));
  }

  // The version the patch produced. Events up to and including it describe the application before
  // the refresh was answered.
  const int64_t min_version = ParseResourceVersion(patched->metadata.resource_version);
  while (true) {
    std::optional<AppQueue::Ptr> event;
    if (notice_at) {
      // Derived from wait_ctx, so this receive ends at the notice time or at the end of the whole
      // wait, whichever comes first.
      auto [notice_ctx, end_notice] = context::WithDeadline(wait_ctx, *notice_at);
      event = queue->Recv(notice_ctx);
      end_notice();
      // No event while wait_ctx is still live means that only the notice time has passed. Clearing
      // notice_at makes the message appear once at most, and later rounds wait on wait_ctx
      // directly.
      if (!event && !wait_ctx.Done()) {
        notice_at.reset();
        o_.controller_wait_notice(
            gofmt::Sprintf("Waiting for the application controller of the cluster at %s to refresh "
                           "application %q in namespace %q; %s",
                           o_.appclientset->rest()->config().host, query.name, ns, ends));
        continue;
      }
    } else {
      event = queue->Recv(wait_ctx);
    }
    if (!event) return errors::Fail("application refresh deadline exceeded");
    const v1alpha1::Application& next = (*event)->event.application;
    bool parsed = false;
    const int64_t version = ParseResourceVersion(next.metadata.resource_version, &parsed);
    // With the patch at version 105, events at 104 and 105 are passed over and 106 is looked at
    // further. An event whose version does not parse cannot be placed in this order and is skipped
    // too.
    if (!parsed || version <= min_version) continue;
    // A newer version that still carries the refresh annotation is some other change made while
    // the request is pending, so the wait goes on.
    if (next.metadata.annotations.contains(std::string(v1alpha1::kAnnotationKeyRefresh))) continue;
    // `next` is a const reference into the received event, so the health is filled in on a copy.
    v1alpha1::Application answer = next;
    InferResourcesStatusHealth(answer);
    return answer;
  }
}

// Asks the repository server to recompute the application's details without its cache; the
// answer is not used. Failures are only logged.
void Server::HardRefreshDetails(const context::Context& ctx, const v1alpha1::Application& as_read,
                                const v1alpha1::Application& patched,
                                const v1alpha1::AppProject& project) const {
  // Gathers everything the request needs and stops at the first failure, so that one place below
  // can log it. Get does not learn of the failure and goes on to wait for the controller.
  auto run = [&]() -> errors::Status {
    if (!o_.repo_clientset) return errors::Fail("no repository server");
    auto repo = o_.db->GetRepository(ctx, as_read.spec.GetSource().repo_url, project.metadata.name);
    if (!repo)
      return std::unexpected(errors::Error::Wrap("error getting repository", repo.error()));
    auto kustomize = o_.settings_mgr->GetKustomizeSettings();
    if (!kustomize) {
      return std::unexpected(
          errors::Error::Wrap("error getting kustomize settings", kustomize.error()));
    }
    auto tracking = o_.settings_mgr->GetTrackingMethod();
    if (!tracking) {
      return std::unexpected(
          errors::Error::Wrap("error getting trackingMethod from settings", tracking.error()));
    }
    auto helm_repos = o_.db->ListHelmRepositories(ctx);
    if (!helm_repos) return std::unexpected(helm_repos.error());
    auto source_types = o_.settings_mgr->GetEnabledSourceTypes();
    if (!source_types) return std::unexpected(source_types.error());
    auto helm_options = o_.settings_mgr->GetHelmSettings();
    if (!helm_options) return std::unexpected(helm_options.error());
    // Opened only once all settings have been read, so the early returns above have no connection
    // to close.
    auto opened = o_.repo_clientset->NewRepoServerClient();
    if (!opened) return std::unexpected(opened.error());
    auto& [closer, client] = *opened;
    auto details = client.Call(ctx, reposerver::apiclient::kGetAppDetails,
                               reposerver::apiclient::RepoServerAppDetailsQuery{
                                   .repo = *repo,
                                   .source = patched.spec.GetSource(),
                                   .repos = vorn::GetPermittedRepos(project, *helm_repos),
                                   .kustomize_options = *kustomize,
                                   .app_name = patched.metadata.name,
                                   .no_cache = true,
                                   .tracking_method = *tracking,
                                   .enabled_source_types = *source_types,
                                   .helm_options = *helm_options});
    // Closed before the result is looked at, so a failed call releases the connection as well.
    io::Close(*closer);
    if (!details) return std::unexpected(details.error());
    return {};
  };
  if (auto st = run(); !st) {
    log::Warnf("Failed to force refresh application details: %v", st.error().message());
  }
}

errors::Result<::vuvedu::apiclient::events::EventList> Server::ListResourceEvents(
    const context::Context& ctx, const appsvc::ApplicationResourceEventsQuery& query) const {
  // Permission is checked on the application alone, for both kinds of query; the resource branch
  // below therefore has to prove that the resource belongs to it.
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, query.project, query.app_namespace,
                                               query.name);
  if (!got) return std::unexpected(got.error());
  const v1alpha1::Application& app = got->first;

  std::shared_ptr<kube::DynamicClient> client;
  std::string ns;
  std::string selector;
  // Only a query with neither name nor UID asks for the application's own events. Giving just one
  // of them leads to the resource branch, where a resource namespace alone would not.
  if (query.resource_name.empty() && query.resource_uid.empty()) {
    if (!o_.kubeclientset) return errors::Fail("no Kubernetes client for events");
    client = o_.kubeclientset;
    ns = app.metadata.namespace_;
    selector = servicekit::InvolvedObjectSelector(app.metadata.name, app.metadata.namespace_, app.metadata.uid);
  } else {
    v1alpha1::ApplicationTree tree;
    errors::Status read;
    if (o_.cache) {
      read = o_.cache->GetAppResourcesTree(app.InstanceName(o_.ns), &tree);
    } else {
      read = errors::Fail("no application state cache");
    }
    if (!read)
      return std::unexpected(errors::Error::Wrap("error getting app resources", read.error()));
    bool found = false;
    // Orphaned nodes count as part of the application here, so their events can be listed too.
    for (const auto* nodes : {&tree.nodes, &tree.orphaned_nodes}) {
      for (const auto& node : *nodes) {
        const auto& ref = node.resource_ref;
        // UID, name and namespace must all match the same node. The right name with an old UID, as
        // after a resource was deleted and created again, is not found.
        if (ref.uid == query.resource_uid && ref.name == query.resource_name &&
            ref.namespace_ == query.resource_namespace) {
          found = true;
        }
      }
    }
    if (!found) {
      return std::unexpected(errors::Error(errors::Code::kInvalidArgument,
                                           gofmt::Sprintf("%s not found as part of application %s",
                                                          query.resource_name, app.metadata.name)));
    }
    // The resource's events are read with the configuration of the application's cluster, whereas
    // the application's own events come from the server's Kubernetes client.
    auto config = GetApplicationClusterConfig(ctx, app);
    if (!config) {
      return std::unexpected(
          errors::Error::Wrap("error getting application cluster config", config.error()));
    }
    auto made = kube::DynamicClient::New(*config);
    if (!made)
      return std::unexpected(errors::Error::Wrap("error creating kube client", made.error()));
    client = std::move(*made);
    ns = query.resource_namespace;
    selector =
        servicekit::InvolvedObjectSelector(query.resource_name, query.resource_namespace,
                                           query.resource_uid);
  }
  // Both branches have set a client by now or returned an error, so the dereference holds.
  return servicekit::ListEvents(ctx, *client, ns, selector, log::Level::kInfo);
}

}  // namespace vuvedu::server::application
