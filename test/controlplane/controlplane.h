// A fake cluster set up as a Vorn CD control plane, for tests of the in-process API server and
// of core mode: the fake Kubernetes API server with the service's resource kinds registered,
// the settings config map and secret in the control-plane namespace, and a kubeconfig whose
// context names that namespace.
//
//   testcp::ControlPlane cp;                          // namespace "vorncd"
//   cp.AddApplication("guestbook");                   // project "default", path "guestbook"
//   testenv::ScopedEnv kubeconfig("KUBECONFIG", cp.KubeconfigPath());
//   cp.AddReadyPod("vuvedu-redis-0", {{"app.kubernetes.io/name", "vuvedu-redis"}}, 6379,
//                  redis->port());                  // port forwards reach a local server
//
// The folder holding the kubeconfig is removed with the object.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "test/fakekube/server.h"

namespace vuvedu::testcp {

class ControlPlane {
 public:
  // Without `application_sets` the fake does not serve application sets, as a cluster without
  // their resource definition.
  explicit ControlPlane(std::string ns = "vorncd", bool application_sets = true);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  fakekube::Server& kube() { return kube_; }
  fakekube::Api& api() { return kube_.api(); }
  const std::string& ns() const { return ns_; }
  // A kubeconfig for the fake whose current context's namespace is ns().
  const std::string& KubeconfigPath() const { return kubeconfig_; }

  // Stores an application (project `project`, destination the in-cluster server and
  // namespace "default", source repository "https://example.com/repo.git" at path `name`) in
  // `ns` (ns() when empty); returns the stored object.
  nlohmann::json AddApplication(const std::string& name, const std::string& project = "default",
                                const std::string& ns = "");
  // Stores a project with the given spec.
  nlohmann::json AddProject(const std::string& name, const nlohmann::json& spec);
  // Stores a running, ready pod with `labels` in ns(); port forwards to its `pod_port` reach
  // 127.0.0.1:`local_port`.
  void AddReadyPod(const std::string& name, const std::map<std::string, std::string>& labels,
                   int pod_port, int local_port);

 private:
  std::string ns_;
  fakekube::Server kube_;
  std::string dir_;
  std::string kubeconfig_;
};

}  // namespace vuvedu::testcp
