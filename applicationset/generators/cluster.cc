/*
 * Makes one parameter set per cluster secret that an entry's selector matches, plus one for the
 * local cluster when the entry has no selector and no listed secret stands for it. GenerateParams
 * lists the secrets through the client given at construction, builds each set, adds the entry's
 * templated values and hands it to a ParamHolder, which decides the final form. One failure ends
 * the whole entry with an error; there are no partial results.
 */
#include "applicationset/generators/cluster.h"

#include <map>
#include <nlohmann/json.hpp>

#include "applicationset/utils/clusters.h"
#include "applicationset/utils/names.h"
#include "applicationset/utils/secret_refs.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/labels.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

// The sets gathered, and their final form: as they are, or one set listing them.
class ParamHolder {
 public:
  explicit ParamHolder(bool flat_list) : flat_list_(flat_list) {}
  void Append(json params) { sets_.push_back(std::move(params)); }
  // Empties the holder, so it is called once and last, on an rvalue. In flat mode the result is
  // always a single set, even without clusters: {"clusters": []} and not an empty vector.
  std::vector<json> Consolidate() && {
    if (!flat_list_) return std::move(sets_);
    json list = json::array();
    for (auto& set : sets_) list.push_back(std::move(set));
    std::vector<json> out;
    out.push_back(json{{"clusters", std::move(list)}});
    return out;
  }

 private:
  bool flat_list_;
  std::vector<json> sets_;
};

// The client passed to GenerateParams is ignored; lists go through the client, context and
// namespace kept here.
class ClusterGenerator final : public Generator {
 public:
  ClusterGenerator(context::Context ctx, std::shared_ptr<kube::DynamicClient> client,
                   std::string ns)
      : ctx_(std::move(ctx)), client_(std::move(client)), namespace_(std::move(ns)) {}

  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    if (entry == nullptr || !entry->clusters) return errors::Fail(ErrEmptyAppSetGenerator());
    const v1alpha1::ClusterGenerator& section = *entry->clusters;
    log::Entry logger = log::WithFields(
        {{"applicationset", appset.metadata.name}, {"namespace", appset.metadata.namespace_}});
    // Decided on the selector as written, before the secret-type label joins it.
    const bool ignore_local =
        !section.selector.match_expressions.empty() || !section.selector.match_labels.empty();
    auto secrets = SecretsByClusterName(logger, section);
    if (!secrets) {
      return errors::Fail(gofmt::Errorf("error getting cluster secrets: %w", secrets.error()));
    }
    logger.Debugf("Using flat mode = %t for cluster generator", section.flat_list);
    ParamHolder holder(section.flat_list);
    const bool go_template = appset.spec.go_template;
    const auto& options = appset.spec.go_template_options;
    // Keeps the secrets after their parameters are built, since the check for the local cluster
    // needs all of them.
    std::vector<json> listed;
    listed.reserve(secrets->size());
    for (auto& [name, secret] : *secrets) {
      // Must read the secret before it is moved into "listed" at the end of the loop body.
      json params = ClusterParameters(appset, secret);
      // The values are rendered with this cluster's own parameters, so they can refer to its name,
      // server or labels.
      if (auto st = AppendTemplatedValues(section.values, params, go_template, options); !st) {
        return errors::Fail(
            gofmt::Errorf("error appending templated values for cluster: %w", st.error()));
      }
      holder.Append(std::move(params));
      logger.WithField("cluster", jsonread::String(secret, {"metadata", "name"}))
          .Debug("matched cluster secret");
      listed.push_back(std::move(secret));
    }
    // Any selector, even one that matches nothing, leaves the local cluster out. Without one it is
    // added unless a listed secret already covers it, which would otherwise give it twice. This
    // set has no metadata, as there is no secret to take labels or annotations from.
    if (!ignore_local && !utils::SecretsContainInClusterCredentials(listed)) {
      json params = {{"name", std::string(utils::kInClusterName)},
                     {"nameNormalized", std::string(utils::kInClusterName)},
                     {"server", std::string(utils::kInClusterServer)},
                     {"project", ""}};
      if (auto st = AppendTemplatedValues(section.values, params, go_template, options); !st) {
        return errors::Fail(
            gofmt::Errorf("error appending templated values for local cluster: %w", st.error()));
      }
      holder.Append(std::move(params));
      logger.WithField("cluster", "local cluster").Info("matched local cluster");
    }
    return std::move(holder).Consolidate();
  }

  duration::Duration GetRequeueAfter(const v1alpha1::ApplicationSetGenerator&) const override {
    return duration::Duration(0);
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // Points into the entry, so it is valid only as long as the entry is; null when the entry has
    // no cluster section.
    return entry.clusters ? &entry.clusters->template_ : nullptr;
  }

 private:
  // The cluster secrets the selector matches, by cluster name: of two with one name, the one
  // listed later.
  errors::Result<std::map<std::string, json>> SecretsByClusterName(
      const log::Entry& logger, const v1alpha1::ClusterGenerator& section) const {
    if (!client_) return errors::Fail("no Kubernetes client to list cluster secrets with");
    // Works on a copy because the entry is const. The secret-type label replaces any value the
    // entry gave for that key, so the list cannot reach other kinds of secret; without it an empty
    // selector would match every secret in the namespace.
    metav1::LabelSelector selector = section.selector;
    selector.match_labels[std::string(utils::kSecretTypeLabel)] =
        std::string(utils::kSecretTypeCluster);
    auto converted = kube::SelectorFromLabelSelector(codec::ToJSONValue(selector));
    if (!converted) {
      return errors::Fail(gofmt::Errorf("error converting label selector: %w", converted.error()));
    }
    // Looks in the namespace given at construction, not in that of the application set.
    auto list = client_->Resource(kube::kSecrets)
                    .Namespace(namespace_)
                    .List(ctx_, {.label_selector = converted->String()});
    if (!list) return errors::Fail(list.error());
    // A response without "items" gets a null one here, which the array check below turns into an
    // empty result.
    json& items = (*list)["items"];
    logger.Debugf("clusters matching labels: %d", items.is_array() ? items.size() : 0);
    std::map<std::string, json> out;
    if (!items.is_array()) return out;
    for (json& secret : items) {
      // Secrets without a name all fall under "", so only the last of them remains.
      std::string name = utils::SecretData(secret, "name").value_or("");
      // The map also sorts, so the sets come out in order of cluster name, whatever order the list
      // had.
      out.insert_or_assign(std::move(name), std::move(secret));
    }
    return out;
  }

  // The metadata takes a form that fits the template language. For a label env=prod, Go templates
  // get nested objects, read as .metadata.labels.env, while the plain syntax gets one flat key,
  // "metadata.labels.env".
  static json ClusterParameters(const v1alpha1::ApplicationSet& appset, const json& secret) {
    const std::string name = utils::SecretData(secret, "name").value_or("");
    json params = {{"name", name},
                   {"nameNormalized", utils::SanitizeName(name)},
                   {"server", utils::SecretData(secret, "server").value_or("")},
                   {"project", utils::SecretData(secret, "project").value_or("")}};
    const json& metadata = jsonread::Object(secret, "metadata");
    const json& labels = jsonread::Object(metadata, "labels");
    const json& annotations = jsonread::Object(metadata, "annotations");
    if (appset.spec.go_template) {
      json meta = json::object();
      // Empty maps are left out, but "metadata" itself is set even when both are empty.
      if (!annotations.empty()) meta["annotations"] = annotations;
      if (!labels.empty()) meta["labels"] = labels;
      params["metadata"] = std::move(meta);
      return params;
    }
    for (auto it = annotations.begin(); it != annotations.end(); ++it)
      params["metadata.annotations." + it.key()] = *it;
    for (auto it = labels.begin(); it != labels.end(); ++it)
      params["metadata.labels." + it.key()] = *it;
    return params;
  }

  context::Context ctx_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::string namespace_;
};

}  // namespace

// A null client is accepted here and reported as an error when an entry is generated. The client
// is shared, so it lives at least as long as the generator.
GeneratorPtr NewClusterGenerator(context::Context ctx, std::shared_ptr<kube::DynamicClient> client,
                                 std::string namespace_) {
  return std::make_shared<ClusterGenerator>(std::move(ctx), std::move(client),
                                            std::move(namespace_));
}

}  // namespace vuvedu::applicationset::generators
