// Event handling: from one payload to refreshes and cache moves.
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "reposerver/cache/cache.h"
#include "server/cache/cache.h"
#include "util/app/path/path.h"
#include "util/db/db.h"
#include "util/glob/glob.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/vorn/app.h"
#include "util/vorn/destination.h"
#include "util/vorn/validation.h"
#include "util/webhook/summaries.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

const kube::GroupVersionResource kApplications{"dovivudu.re", "v1alpha1", "applications"};

}  // namespace

std::vector<v1alpha1::Application> VuveDUWebhookHandler::CandidateApplications(
    const std::vector<WebURLRegex*>& regexes) {
  std::vector<kube::Object> objects = apps_lister_.List();
  auto namespace_allowed = [this](std::string_view ns) {
    if (ns == ns_) return true;
    return !app_ns_.empty() && glob::MatchStringInList(app_ns_, ns, glob::kRegexp);
  };
  // With debug logging every source of the allowed namespaces is looked at, so that each says
  // whether it matched. Else only applications with a source of a pushed repository are
  // decoded: sources of other repositories change nothing, and the applications of a push are
  // few among many.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    std::erase_if(objects, [&](const kube::Object& object) {
      const nlohmann::json* ns = jsonread::Find(*object, {"metadata", "namespace"});
      return !namespace_allowed(ns != nullptr && ns->is_string()
                                    ? std::string_view(ns->get_ref<const std::string&>())
                                    : std::string_view());
    });
  } else {
    objects = summaries_->Scan(objects, namespace_allowed, [&](const std::string& url) {
      for (const auto* regex : regexes) {
        if (regex->Matches(url)) return true;
      }
      return false;
    });
  }
  std::vector<v1alpha1::Application> apps;
  apps.reserve(objects.size());
  for (const auto& object : objects) {
    auto app = codec::FromJSONValue<v1alpha1::Application>(*object);
    if (!app) {
      log::Warnf("Skipping an application that does not decode: %v", app.error());
      continue;
    }
    apps.push_back(std::move(*app));
  }
  return apps;
}

void VuveDUWebhookHandler::HandleEvent(const gitwebhook::Payload& payload) {
  auto read = AffectedRevisionInfo(payload);
  if (!read) {
    // The payload's shape stops the event, as a fault in the worker would.
    log::Errorf("panic while processing api-server webhook event: %v", read.error());
    return;
  }
  HandlePush(*read);
}

void VuveDUWebhookHandler::HandlePush(const RevisionInfo& info) {
  if (info.web_urls.empty()) {
    log::Info("Ignoring webhook event");
    return;
  }
  for (const auto& url : info.web_urls) {
    log::Infof("Received push event repo: %s, revision: %s, touchedHead: %v", url, info.revision,
               info.touched_head);
  }

  auto installation_id = settings_src_->GetInstallationID();
  if (!installation_id) {
    log::Errorf("Failed to get installation ID: %v", installation_id.error());
    return;
  }
  auto tracking_method = settings_src_->GetTrackingMethod();
  if (!tracking_method) {
    log::Errorf("Failed to get trackingMethod: %v", tracking_method.error());
    return;
  }
  auto label_key = settings_src_->GetAppInstanceLabelKey();
  if (!label_key) {
    log::Errorf("Failed to get appInstanceLabelKey: %v", label_key.error());
    return;
  }

  // One expression per web URL and event.
  std::vector<std::optional<WebURLRegex>> regexes;
  regexes.reserve(info.web_urls.size());  // `compiled` points into it
  std::vector<WebURLRegex*> compiled;
  for (const auto& url : info.web_urls) {
    auto regex = GetWebURLRegex(url);
    if (!regex) {
      log::Errorf("Failed to get repoRegexp: %s", regex.error());
      regexes.emplace_back();
      continue;
    }
    regexes.emplace_back(std::move(*regex));
    compiled.push_back(&*regexes.back());
  }
  const std::vector<v1alpha1::Application> apps = CandidateApplications(compiled);
  const app::path::ChangedFiles changed_files(info.changed_files);

  for (std::size_t u = 0; u < info.web_urls.size(); ++u) {
    if (!regexes[u]) continue;
    const std::string& url = info.web_urls[u];
    for (const auto& app : apps) {
      v1alpha1::ApplicationSources sources = app.spec.GetSources();
      if (app.spec.source_hydrator) sources.push_back(app.spec.source_hydrator->GetDrySource());
      for (const auto& source : sources) {
        if (!SourceRevisionHasChanged(source, info.revision, info.touched_head) ||
            !SourceUsesURL(source, url, *regexes[u])) {
          continue;
        }
        const auto refresh_paths = app::path::GetSourceRefreshPaths(app, source);
        if (app::path::AppFilesHaveChanged(refresh_paths, changed_files)) {
          RefreshApp(app, source);
          break;
        }
        if (!info.commit_before.empty() && !info.commit_after.empty()) {
          auto st = StorePreviouslyCachedManifests(app, info.commit_before, info.commit_after,
                                                   *tracking_method, *label_key, *installation_id,
                                                   source);
          if (!st) {
            log::Errorf("Failed to store cached manifests of previous revision for app '%s': %v",
                        app.metadata.name, st.error());
          }
        }
      }
    }
  }
}

void VuveDUWebhookHandler::RefreshApp(const v1alpha1::Application& app,
                                      const v1alpha1::ApplicationSource& source) {
  const bool hydrate =
      app.spec.source_hydrator && source.Equals(app.spec.source_hydrator->GetDrySource());
  log::Infof("refreshing app '%s' from webhook", app.metadata.name);
  if (hydrate) log::Infof("webhook trigger refresh app to hydrate '%s'", app.metadata.name);
  if (!app_clientset_) {
    log::Errorf("Failed to refresh app '%s': %v", app.metadata.name, "no application client");
    return;
  }
  auto refreshed = vorn::RefreshApp(
      ctx_, app_clientset_->Resource(kApplications).Namespace(app.metadata.namespace_),
      app.metadata.name, v1alpha1::kRefreshTypeNormal, hydrate);
  if (!refreshed) {
    log::Errorf("Failed to refresh app '%s': %v", app.metadata.name, refreshed.error());
  }
}

errors::Status VuveDUWebhookHandler::StorePreviouslyCachedManifests(
    const v1alpha1::Application& app, const std::string& commit_before,
    const std::string& commit_after, const std::string& tracking_method,
    const std::string& label_key, const std::string& installation_id,
    const v1alpha1::ApplicationSource& source) {
  if (db_ == nullptr || !server_cache_ || !repo_cache_) {
    return errors::Fail("this server keeps no manifest cache");
  }
  auto cluster = vorn::GetDestinationCluster(ctx_, app.spec.destination, *db_);
  if (!cluster) return errors::Fail(errors::Wrap(cluster.error(), "error validating destination"));
  v1alpha1::ClusterInfo cluster_info;
  if (auto st = server_cache_->GetClusterInfo(cluster->server, &cluster_info); !st) {
    return errors::Fail(errors::Wrap(st.error(), "error getting cluster info"));
  }
  const v1alpha1::ApplicationSources sources =
      app.spec.HasMultipleSources() ? app.spec.sources
                                    : v1alpha1::ApplicationSources{app.spec.GetSource()};
  db::VornDB* db = db_;
  auto ref_sources = vorn::GetRefSources(
      ctx_, sources, app.spec.project,
      [db](const context::Context& ctx, const std::string& url, const std::string& project) {
        return db->GetRepository(ctx, url, project);
      },
      {});
  if (!ref_sources) {
    return errors::Fail(errors::Wrap(ref_sources.error(), "error getting ref sources"));
  }
  // The key the controller's requests use: the name qualified with its namespace outside the
  // control-plane namespace.
  const std::string app_name = app.InstanceName(ns_);
  const reposerver::cache::ClusterInfoRuntime runtime(cluster_info);
  const std::string& dest_ns = app.spec.destination.namespace_;
  repo_cache_->LogDebugManifestCacheKeyFields(
      "moving manifests cache", "webhook app revision changed", commit_before, source, *ref_sources,
      &runtime, dest_ns, tracking_method, label_key, app_name, nullptr);
  if (auto st = repo_cache_->SetNewRevisionManifests(
          commit_after, commit_before, source, *ref_sources, *ref_sources, nullptr, &runtime,
          dest_ns, tracking_method, label_key, app_name, nullptr, installation_id);
      !st) {
    return errors::Fail(errors::Wrap(st.error(), "error setting new revision manifests"));
  }
  return {};
}

}  // namespace vuvedu::webhook
