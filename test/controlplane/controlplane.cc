/*
 * Builds a fake cluster that holds the basic objects of a control plane, and adds applications,
 * projects and pods to it on request. The constructor registers the custom kinds, stores the
 * namespace with its empty settings objects, and writes a kubeconfig into a temporary directory
 * that lives as long as the object. The helpers create their objects through the same fake API, so
 * they rely on those registrations and on the namespace chosen at construction.
 */
#include "test/controlplane/controlplane.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vuvedu::testcp {

using nlohmann::json;

ControlPlane::ControlPlane(std::string ns, bool application_sets) : ns_(std::move(ns)) {
  for (const auto& [kind, resource] :
       {std::pair{"Application", "applications"}, std::pair{"AppProject", "appprojects"},
        std::pair{"ApplicationSet", "applicationsets"}}) {
    // Leaves the kind unregistered, like a cluster on which that custom resource definition was
    // not installed.
    if (!application_sets && std::string_view(kind) == "ApplicationSet") continue;
    kube_.api().Register({.group = "dovivudu.re",
                          .version = "v1alpha1",
                          .kind = kind,
                          .resource = resource,
                          .status = false});
  }
  const json part_of = {{"app.kubernetes.io/part-of", "vorncd"}};
  kube_.api().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
  kube_.api().Create(
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", {{"name", "vuvedu-cm"}, {"namespace", ns_}, {"labels", part_of}}},
       {"data", json::object()}});
  kube_.api().Create(
      {{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata", {{"name", "vuvedu-secret"}, {"namespace", ns_}, {"labels", part_of}}},
       {"type", "Opaque"},
       {"data", json::object()}});

  // `mkdtemp` replaces the X characters in place, so it needs a writable string, and each instance
  // gets a directory of its own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "controlplane-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
  // The text is parsed as JSON, which is also valid YAML. Setting the context's namespace makes
  // clients that name none work in `ns_`.
  json config = json::parse(kube_.KubeconfigText());
  config["contexts"][0]["context"]["namespace"] = ns_;
  kubeconfig_ = dir_ + "/kubeconfig";
  std::ofstream(kubeconfig_) << config.dump(2) << "\n";
  std::filesystem::permissions(
      kubeconfig_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

ControlPlane::~ControlPlane() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

json ControlPlane::AddApplication(const std::string& name, const std::string& project,
                                  const std::string& ns) {
  // The status is stored as Synced and Healthy from the start, so readers see a settled
  // application with no controller running. The name doubles as the source path.
  return kube_.api().Create(
      {{"apiVersion", "dovivudu.re/v1alpha1"},
       {"kind", "Application"},
       {"metadata", {{"name", name}, {"namespace", ns.empty() ? ns_ : ns}}},
       {"spec",
        {{"project", project},
         {"source",
          {{"repoURL", "https://example.com/repo.git"},
           {"path", name},
           {"targetRevision", "HEAD"}}},
         {"destination",
          {{"server", "https://kubernetes.default.svc"}, {"namespace", "default"}}}}},
       {"status", {{"sync", {{"status", "Synced"}}}, {"health", {{"status", "Healthy"}}}}}});
}

json ControlPlane::AddProject(const std::string& name, const json& spec) {
  return kube_.api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                             {"kind", "AppProject"},
                             {"metadata", {{"name", name}, {"namespace", ns_}}},
                             {"spec", spec}});
}

void ControlPlane::AddReadyPod(const std::string& name,
                               const std::map<std::string, std::string>& labels, int pod_port,
                               int local_port) {
  // The extra braces around the container and the condition make each a one-element array; with
  // one pair fewer they would become plain objects.
  kube_.api().Create(
      {{"apiVersion", "v1"},
       {"kind", "Pod"},
       {"metadata", {{"name", name}, {"namespace", ns_}, {"labels", labels}}},
       {"spec", {{"containers", {{{"name", "main"}, {"image", "main"}}}}}},
       {"status",
        {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}});
  kube_.api().MapPort(ns_, name, pod_port, local_port);
}

}  // namespace vuvedu::testcp
