/*
 * Turns the placement decisions found in resource statuses into parameter sets, one for each
 * decision that names a known cluster. A run gathers the known clusters, reads the config map to
 * learn which resource to list and which keys to read, lists by name or by label, flattens the
 * status lists into one sequence and looks each decision up by name. A bad definition, a failed
 * read or an empty resource list ends the run with an error, while a missing match key, missing
 * decisions and unmatched names only shorten the result. The generator itself caches nothing
 * between runs.
 */
#include "applicationset/generators/cluster_decision.h"

#include <nlohmann/json.hpp>

#include "applicationset/utils/clusters.h"
#include "applicationset/utils/string_maps.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/labels.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

class DuckTypeGenerator final : public Generator {
 public:
  DuckTypeGenerator(context::Context ctx, std::shared_ptr<kube::DynamicClient> dynamic_client,
                    std::shared_ptr<kube::DynamicClient> kube_client, std::string ns,
                    const settings::ClusterInformer* cluster_informer)
      : ctx_(std::move(ctx)),
        dynamic_client_(std::move(dynamic_client)),
        kube_client_(std::move(kube_client)),
        namespace_(std::move(ns)),
        cluster_informer_(cluster_informer) {}

  // The checks run in a fixed order: clusters, clients, config map, apiVersion and kind, the
  // choice of name or selector, then the list. The first to fail decides the error, so one about
  // the selector means the config map was read and its reference accepted. The unnamed client
  // argument is ignored in favour of the two held by the object.
  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    if (entry == nullptr || !entry->cluster_decision_resource) {
      return errors::Fail(ErrEmptyAppSetGenerator());
    }
    const v1alpha1::DuckTypeGenerator& section = *entry->cluster_decision_resource;
    auto clusters = Clusters();
    if (!clusters) return errors::Fail(clusters.error());
    // Null clients are accepted at construction and refused only here, so `GetRequeueAfter` and
    // `GetTemplate` still work on a generator built without them.
    if (!kube_client_ || !dynamic_client_) {
      return errors::Fail("no Kubernetes client to read cluster decision resources with");
    }
    auto config = kube_client_->Resource(kube::kConfigMaps)
                      .Namespace(namespace_)
                      .Get(ctx_, section.config_map_ref);
    if (!config) {
      return errors::Fail(gofmt::Errorf("error reading configMapRef: %w", config.error()));
    }
    const json& data = jsonread::Member(*config, "data");
    const std::string api_version = jsonread::String(data, "apiVersion");
    const std::string kind = jsonread::String(data, "kind");
    const size_t slash = api_version.find('/');
    // No slash becomes -1, so the single test `version_idx < 1` below refuses both a missing group
    // and an empty one: "v1" gives -1, "/v1" gives 0, and "placement.example.com/v1" gives 21,
    // which splits into "placement.example.com" and "v1".
    const int version_idx = slash == std::string::npos ? -1 : static_cast<int>(slash);
    log::WithField("kind.apiVersion", kind + "." + api_version)
        .Info("Kind.Group/Version Reference");
    if (kind.empty() || version_idx < 1) {
      log::Warnf("kind=%v, resourceName=%v, versionIdx=%v", kind, section.name, version_idx);
      return errors::Fail("there is a problem with the apiVersion, kind or resourceName provided");
    }
    const auto& selector = section.label_selector;
    // A selector "is given" when it has labels or expressions: an empty map or list does not
    // survive the API's protobuf form, so it cannot count.
    const bool has_selector = !selector.match_labels.empty() || !selector.match_expressions.empty();
    // The two sides are equal exactly when the entry gives both or neither: with no name and no
    // selector it is true == true, with both it is false == false, and either one alone makes them
    // differ and passes.
    if (section.name.empty() == !has_selector) {
      log::Warnf(
          "You must choose either resourceName=%v, labelSelector.matchLabels=%v or "
          "labelSelect.matchExpressions=%v",
          section.name, selector.match_labels, codec::ToJSON(selector));
      return errors::Fail(
          "there is a problem with the definition of the ClusterDecisionResource generator");
    }
    const std::string group = api_version.substr(0, slash);
    const std::string version = api_version.substr(slash + 1);
    log::WithField("kind.group.version", kind + "." + group + "/" + version).Debug("decoded Ref");
    kube::ListOptions options;
    if (!section.name.empty()) {
      // A name is looked up through a list with a field selector rather than a get, so both ways
      // of choosing share the code below, and a name that does not exist shows up as an empty
      // list, not as a failed call.
      options.field_selector = "metadata.name=" + section.name;
      log::WithField("listOptions.FieldSelector", options.field_selector).Info("selection type");
    } else {
      auto converted = kube::SelectorFromLabelSelector(codec::ToJSONValue(selector));
      if (!converted) {
        return errors::Fail(
            gofmt::Errorf("error converting label selector: %w", converted.error()));
      }
      options.label_selector = converted->String();
      log::WithField("listOptions.LabelSelector", options.label_selector).Info("selection type");
    }
    const kube::GroupVersionResource gvr{group, version, kind};
    auto list = dynamic_client_->Resource(gvr).Namespace(namespace_).List(ctx_, options);
    if (!list) {
      log::WithField("GVK", group + "/" + version + ", Resource=" + kind)
          .Warn("resources were not found");
      return errors::Fail(gofmt::Errorf("failed to get dynamic resources: %w", list.error()));
    }
    const json& items = jsonread::Member(*list, "items");
    if (!items.is_array() || items.empty()) {
      log::Warn("no resource found, make sure you clusterDecisionResource is defined correctly");
      return errors::Fail("no clusterDecisionResources found");
    }
    std::string status_list_key = jsonread::String(data, "statusListKey");
    if (status_list_key.empty()) status_list_key = "clusters";
    const std::string match_key = jsonread::String(data, "matchKey");
    // Without a match key no decision can be tied to a cluster, so the result is empty but
    // successful. The test comes after the list, so a wrong resource reference is still an error
    // even when the key is missing too.
    if (match_key.empty()) {
      log::WithField("matchKey", match_key).Warn("matchKey not found in " + section.config_map_ref);
      return std::vector<json>{};
    }
    // The pointers lead into `*list`, so `list` must stay alive and unchanged until the loop below
    // has copied what it needs.
    const std::vector<const json*> decisions = BuildClusterDecisions(items, status_list_key);
    if (decisions.empty()) {
      log::Warnf("clusterDecisionResource status.%s missing", status_list_key);
      return std::vector<json>{};
    }
    const bool go_template = appset.spec.go_template;
    std::vector<json> out;
    for (const json* decision : decisions) {
      // A decision that matches nothing drops out alone and the rest go on. Nothing removes
      // duplicates: two decisions naming "prod" give two sets.
      auto cluster = FindCluster(*clusters, *decision, match_key, status_list_key);
      if (!cluster) continue;
      json params = {{"name", cluster->name}, {"server", cluster->server}};
      // The decision's keys are written over the cluster's, so a decision with its own "server" or
      // "name" replaces the value found for the cluster. The entry's values are added after this
      // loop and win over the decision in turn.
      for (auto it = decision->begin(); it != decision->end(); ++it) {
        params[it.key()] = utils::ParamText(*it);
      }
      for (const auto& [name, value] : section.values)
        CollectParams(params, go_template, name, value);
      out.push_back(std::move(params));
    }
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // Presence is tested, not size: a stated 0 is returned as zero seconds and does not fall back
    // to the default.
    if (entry.cluster_decision_resource && entry.cluster_decision_resource->requeue_after_seconds) {
      return std::chrono::seconds(*entry.cluster_decision_resource->requeue_after_seconds);
    }
    return GetDefaultRequeueAfter();
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // The pointer leads into `entry` itself, so it is valid only as long as the caller keeps that
    // entry; null means the entry has no section of this kind.
    return entry.cluster_decision_resource ? &entry.cluster_decision_resource->template_ : nullptr;
  }

 private:
  errors::Result<std::vector<utils::ClusterSpecifier>> Clusters() const {
    if (cluster_informer_ != nullptr) return utils::ListClusters(*cluster_informer_);
    return std::vector<utils::ClusterSpecifier>{
        {std::string(utils::kInClusterName), std::string(utils::kInClusterServer)}};
  }

  // The decisions of every resource, in list order; a resource without status, with a status
  // list that is not a list, and members that are not objects contribute nothing.
  static std::vector<const json*> BuildClusterDecisions(const json& items,
                                                        const std::string& status_list_key) {
    std::vector<const json*> out;
    for (const json& resource : items) {
      const std::string name = jsonread::String(resource, {"metadata", "name"});
      log::WithField("duckResourceName", name).Debug("found resource");
      const json& status = jsonread::Member(resource, "status");
      if (!status.is_object() || status.empty()) {
        log::Warnf("clusterDecisionResource: %s, has no status", name);
        continue;
      }
      log::WithField("duckResourceStatus", status.dump()).Debug("found resource");
      const json* list = jsonread::Find(status, status_list_key);
      // A missing key passes without a warning for this resource; the caller warns only if no
      // resource yields a decision.
      if (list == nullptr) continue;
      if (!list->is_array()) {
        log::Warnf("clusterDecisionResource: %s, status.%s is not a list", name, status_list_key);
        continue;
      }
      for (const json& decision : *list) {
        if (!decision.is_object()) {
          log::Warnf("clusterDecisionResource: %s, a decision in status.%s is not an object: %s",
                     name, status_list_key, decision.dump());
          continue;
        }
        out.push_back(&decision);
      }
    }
    log::Infof("Number of decisions found: %v", out.size());
    return out;
  }

  static std::optional<utils::ClusterSpecifier> FindCluster(
      const std::vector<utils::ClusterSpecifier>& clusters, const json& decision,
      const std::string& match_key, const std::string& status_list_key) {
    log::Infof("cluster: %v", decision.dump());
    const json* value = jsonread::Find(decision, match_key);
    // Comparing as text lets a decision that holds the number 42 match a cluster named "42". An
    // absent key and one whose text is empty are treated alike.
    const std::string text = value == nullptr ? "" : utils::ParamText(*value);
    if (text.empty()) {
      log::Warnf("matchKey=%v not found in \"%v\" list: %v\n", match_key, status_list_key,
                 decision.dump());
      return std::nullopt;
    }
    log::WithField(match_key, text).Debug("validate against VuveDU");
    // Names are compared exactly and the first match is returned, so if two clusters share a name
    // the one listed earlier is used.
    for (const auto& cluster : clusters) {
      if (cluster.name == text) {
        log::WithField(match_key, text).Info("matched cluster in VuveDU");
        return cluster;
      }
    }
    log::WithField(match_key, text).Warn("unmatched cluster in VuveDU");
    return std::nullopt;
  }

  // One of the entry's `values`, as written.
  static void CollectParams(json& params, bool go_template, const std::string& name,
                            const std::string& value) {
    if (!go_template) {
      params["values." + name] = value;
      return;
    }
    // Indexing creates "values" as null on the first call, which the test below turns into an
    // object; later calls find that object and add to it.
    json& values = params["values"];
    // A decision's own "values" key gives way to the entry's values.
    if (!values.is_object()) values = json::object();
    values[name] = value;
  }

  context::Context ctx_;
  std::shared_ptr<kube::DynamicClient> dynamic_client_;
  std::shared_ptr<kube::DynamicClient> kube_client_;
  std::string namespace_;
  // Not owned: unless it is null, the informer has to outlive the generator.
  const settings::ClusterInformer* cluster_informer_;
};

}  // namespace

GeneratorPtr NewDuckTypeGenerator(context::Context ctx,
                                  std::shared_ptr<kube::DynamicClient> dynamic_client,
                                  std::shared_ptr<kube::DynamicClient> kube_client,
                                  std::string namespace_,
                                  const settings::ClusterInformer* cluster_informer) {
  return std::make_shared<DuckTypeGenerator>(std::move(ctx), std::move(dynamic_client),
                                             std::move(kube_client), std::move(namespace_),
                                             cluster_informer);
}

}  // namespace vuvedu::applicationset::generators
