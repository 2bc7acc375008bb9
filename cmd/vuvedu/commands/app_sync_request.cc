// The sync request `app sync` sends, and the resources its --label flags select.
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/app_sync.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;

// Copies the flags into the request field by field and splits the qualified name, so
// "team/guestbook" gives namespace "team" and a bare "guestbook" leaves it empty. The strategy is
// the one value that can fail here. Retry strategy and sync options stay unset unless flags ask
// for them.
errors::Result<appsvc::ApplicationSyncRequest> BuildSyncRequest(
    const std::string& qualified_name, const SyncRequestFlags& f,
    std::vector<v1alpha1::SyncOperationResource> resources, std::vector<v1alpha1::Info> infos,
    std::vector<int64_t> source_positions) {
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  appsvc::ApplicationSyncRequest req;
  req.name = name;
  req.app_namespace = ns;
  req.revision = f.revision;
  req.dry_run = f.dry_run;
  req.prune = f.prune;
  v1alpha1::SyncStrategy strategy;
  // No strategy means hook. The comparison is case-sensitive, so "Apply" fails. Just one of hook
  // and apply is set, and force goes into whichever it is.
  if (f.strategy.empty() || f.strategy == "hook") {
    strategy.hook = v1alpha1::SyncStrategyHook{};
    strategy.hook->sync_strategy_apply.force = f.force;
  } else if (f.strategy == "apply") {
    strategy.apply = v1alpha1::SyncStrategyApply{.force = f.force};
  } else {
    return errors::Fail(errors::Error(gofmt::Sprintf("Unknown sync strategy: '%s'", f.strategy)));
  }
  req.strategy = std::move(strategy);
  req.resources = std::move(resources);
  req.infos = std::move(infos);
  // Zero alone means no retry, and then the backoff and refresh flags are dropped too. A negative
  // limit such as -1 is sent as it stands. Durations travel as text: five seconds become "5s".
  if (f.retry_limit != 0) {
    req.retry_strategy = v1alpha1::RetryStrategy{
        .limit = f.retry_limit,
        .backoff = v1alpha1::Backoff{.duration = duration::FormatDuration(f.retry_backoff_duration),
                                     .factor = f.retry_backoff_factor,
                                     .max_duration =
                                         duration::FormatDuration(f.retry_backoff_max_duration)},
        .refresh = f.retry_refresh};
  }
  std::vector<std::string> options;
  if (f.replace) options.push_back("Replace=true");
  if (f.server_side) options.push_back("ServerSideApply=true");
  if (f.apply_out_of_sync_only) options.push_back("ApplyOutOfSyncOnly=true");
  // With no option chosen the field stays unset instead of carrying an empty list.
  if (!options.empty()) req.sync_options = appsvc::SyncOptions{.items = std::move(options)};
  // The lengths of revisions and source positions are not compared here; the command rejects a
  // mismatch before it sends anything.
  req.revisions = f.revisions;
  req.source_positions = std::move(source_positions);
  return req;
}

errors::Result<std::vector<std::string>> SelectorsFromLabels(
    const std::vector<std::string>& manifests, const std::map<std::string, std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& text : manifests) {
    if (text.empty()) continue;
    auto parsed = jsonread::Parse(text);
    if (!parsed) {
      // The nesting error is returned unchanged so that a caller can still recognise it with
      // errors::Is. Other parse failures become a message that quotes the manifest.
      if (errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply()))
        return std::unexpected(parsed.error());
      return errors::Fail(errors::Error(gofmt::Sprintf("failed to decode manifest: %s", text)));
    }
    nlohmann::json obj = std::move(*parsed);
    // The text "null" parses to a JSON null, which has to be skipped before the object check below
    // would reject it.
    if (obj.is_null()) continue;
    if (!obj.is_object()) return errors::Fail("manifest is not an object");
    engine::kube::ResourceKey key = engine::kube::GetResourceKey(obj);
    // Points into obj and so is valid for this iteration only. It stays null when metadata or
    // labels is absent or not an object, and the manifest is then passed over without an error.
    const nlohmann::json* obj_labels = nullptr;
    if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) {
      if (auto l = md->find("labels"); l != md->end() && l->is_object()) obj_labels = &*l;
    }
    if (obj_labels == nullptr) continue;
    // The pairs are alternatives: one match is enough, and an object is listed once for each pair
    // it matches.
    for (const auto& [k, v] : labels) {
      auto it = obj_labels->find(k);
      // The type test comes first because get<std::string>() throws on a non-string value.
      if (it != obj_labels->end() && it->is_string() && it->get<std::string>() == v) {
        // An empty group leaves a leading colon, as in ":Service:guestbook-ui".
        out.push_back(key.group + ":" + key.kind + ":" + key.name);
      }
    }
  }
  return out;
}

}  // namespace vuvedu::commands
