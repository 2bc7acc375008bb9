// The live side of the application service's tests: objects in the fake cluster (the
// in-cluster destination of every application) and the tree the controller would publish for
// them.
//
//   class MyTest : public LiveFixture {};
//   auto web = AddLive(ConfigMap("web"));              // stored, with its UID
//   PublishTree("guestbook", {NodeOf(web)});
//   auto got = service().GetResource(As("alice"), Request(web));
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "server/application/test_fixture.h"

namespace vuvedu::server::application {

class LiveFixture : public ServiceFixture {
 protected:
  // Stores `object` in the fake and answers it as stored (with its UID).
  nlohmann::json AddLive(nlohmann::json object) { return cp_.api().Create(object); }

  static v1alpha1::ResourceNode NodeOf(const nlohmann::json& object) {
    v1alpha1::ResourceNode node;
    const auto gvk = kube::GroupVersionKindOf(object);
    node.resource_ref = {.group = gvk.group,
                         .version = gvk.version,
                         .kind = gvk.kind,
                         .namespace_ = kube::NamespaceOf(object),
                         .name = kube::NameOf(object),
                         .uid = kube::UIDOf(object)};
    node.resource_version = kube::ResourceVersionOf(object);
    return node;
  }

  void PublishTree(const std::string& app, std::vector<v1alpha1::ResourceNode> nodes,
                   std::vector<v1alpha1::ResourceNode> orphaned = {}) {
    v1alpha1::ApplicationTree tree{.nodes = std::move(nodes),
                                   .orphaned_nodes = std::move(orphaned)};
    ASSERT_TRUE(app_state_->SetAppResourcesTree(app, &tree));
  }

  static nlohmann::json ConfigMap(const std::string& name) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"data", {{"k", "v"}}}};
  }

  static appsvc::ApplicationResourceRequest Request(const nlohmann::json& object,
                                                    const std::string& app = "guestbook") {
    const auto gvk = kube::GroupVersionKindOf(object);
    return {.name = app,
            .namespace_ = kube::NamespaceOf(object),
            .resource_name = kube::NameOf(object),
            .version = gvk.version,
            .group = gvk.group,
            .kind = gvk.kind};
  }

  // Sets a key of the settings config map.
  void SetConfig(const std::string& key, const std::string& value) {
    ASSERT_TRUE(
        settings_->UpdateConfigMap([&](::vuvedu::settings::ConfigMap& cm) -> errors::Status {
          cm.data[key] = value;
          return {};
        }));
  }

  // The messages of the Kubernetes events recorded in the control-plane namespace.
  std::vector<std::string> EventMessages() {
    std::vector<std::string> out;
    auto list = client_->Resource(kube::kEvents).Namespace(cp_.ns()).List(ctx_);
    if (!list) return out;
    for (const auto& e : (*list)["items"]) out.push_back(e.value("message", ""));
    return out;
  }
};

}  // namespace vuvedu::server::application
