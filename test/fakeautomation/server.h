// A fake QMV platform for tests: the automation REST service and the Kubernetes API on one
// loopback address, as the platform serves them.
//
// Paths of the automation service (inventory, auth context, sessions, service accounts, roles)
// are answered from data the test sets; every other request goes to an in-memory Kubernetes API
// (test/fakekube) with the instance API's kinds and the project kind registered. Every request
// is recorded.
//
//   fakeautomation::Server platform;
//   platform.SetAuthContext(json{{"userPermissions", {...}}});
//   platform.FlipReadyAfterReads(2, "sa-1", "vuvedu-sa");   // the platform "creates" the account
//   std::string kubeconfig = platform.WriteKubeconfig(dir, "ns-ctx", "team-a");
//
// The server runs until it is destroyed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/fakekube/api.h"

namespace vuvedu::fakeautomation {

struct RecordedRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw, as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The Kubernetes API behind the server.
  fakekube::Api& kube();
  // "http://127.0.0.1:PORT".
  std::string URL() const;

  // Writes a kubeconfig with one context `context_name` (cluster and user of the same name,
  // namespace `ns`, a bearer token) pointing at this server; returns its path.
  std::string WriteKubeconfig(const std::string& dir, const std::string& context_name,
                              const std::string& ns) const;

  // --- Automation data --------------------------------------------------------------------
  // Inventory records (the instance resource with "id", "orgId" and "project" beside it),
  // answered page by page in the order added, filtered by the "namespaces" and "projects"
  // (project id) query parameters. The detail of an id is the record without those three keys.
  void AddInventory(const nlohmann::json& record);
  // Answers each inventory page with `pages(page number)` instead, for services that page
  // badly.
  void ServeInventoryPages(std::function<nlohmann::json(int)> pages);
  void SetAuthContext(const nlohmann::json& body);
  void SetSession(const nlohmann::json& body);
  // Service accounts are kept as raw JSON, so fields the client does not model survive a PUT
  // only if the client sends them back.
  void PutServiceAccount(const std::string& id, const nlohmann::json& body);
  nlohmann::json ServiceAccount(const std::string& id) const;
  // The role list the role query filters by "name==X". Anything but a list is answered as its
  // "values" unchanged, to play a malformed answer.
  void SetRoles(const nlohmann::json& values);

  // Plays the platform's controller: the `reads`-th read of any VuveDU through the Kubernetes
  // API first sets its "QMVAServiceAccountReady" condition to "True" and its platform service
  // account to (`sa_id`, `sa_name`). Zero turns the flip off.
  void FlipReadyAfterReads(int reads, const std::string& sa_id, const std::string& sa_name);

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests whose path starts with `prefix`.
  std::vector<RecordedRequest> RequestsTo(const std::string& prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::fakeautomation
