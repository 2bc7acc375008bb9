/*
 * Turns an application's destination into a server URL and then into a stored cluster, and filters
 * repositories and credentials by a project's source patterns. The cluster lookup goes through the
 * server lookup, which validates first, so a destination with both name and server set fails
 * before the ClusterGetter is asked.
 */
#include "util/vorn/destination.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::vorn {

// A destination with neither field set passes here; GetDestinationServer refuses it in its last
// statement.
errors::Status ValidateNameOrServer(const v1alpha1::ApplicationDestination& destination) {
  if (!destination.name.empty() && !destination.server.empty()) {
    return errors::Fail(
        gofmt::Errorf("application destination can't have both name and server defined: %s %s",
                      destination.name, destination.server));
  }
  return {};
}

errors::Result<std::string> GetDestinationServer(
    const context::Context& ctx, const v1alpha1::ApplicationDestination& destination,
    ClusterGetter& clusters) {
  const auto& name = destination.name;
  const auto& server = destination.server;
  if (auto st = ValidateNameOrServer(destination); !st) return std::unexpected(st.error());
  if (!server.empty()) {
    auto end = server.find_last_not_of('/');
    return end == std::string::npos ? std::string() : server.substr(0, end + 1);
  }
  if (!name.empty()) {
    auto servers = clusters.GetClusterServersByName(ctx, name);
    if (!servers) {
      return errors::Fail(
          gofmt::Errorf("error getting cluster by name %q: %w", name, servers.error()));
    }
    if (servers->empty()) {
      return errors::Fail(gofmt::Errorf("there are no clusters with this name: %s", name));
    }
    // A shared name is refused rather than settled by taking the first server, and the message
    // lists the candidates.
    if (servers->size() > 1) {
      std::string joined;
      for (const auto& s : *servers) joined += (joined.empty() ? "" : " ") + s;
      return errors::Fail(
          gofmt::Errorf("there are %d clusters with the same name: [%s]", servers->size(), joined));
    }
    return servers->front();
  }
  return errors::Fail(errors::Error("Destination server missing from app spec"));
}

errors::Result<v1alpha1::Cluster> GetDestinationCluster(
    const context::Context& ctx, const v1alpha1::ApplicationDestination& destination,
    ClusterGetter& clusters) {
  auto server = GetDestinationServer(ctx, destination, clusters);
  if (!server) return std::unexpected(server.error());
  auto cluster = clusters.GetCluster(ctx, *server);
  if (cluster) return cluster;
  // The message quotes the server as written in the destination, although the lookup used the
  // trimmed one. A destination given by name has no server to quote and gets the other message.
  if (!destination.server.empty()) {
    return errors::Fail(gofmt::Errorf("error getting cluster by server %q: %w", destination.server,
                                      cluster.error()));
  }
  return errors::Fail(gofmt::Errorf("error getting cluster by URL: %w", cluster.error()));
}

std::vector<v1alpha1::Repository> GetPermittedRepos(
    const v1alpha1::AppProject& project, const std::vector<v1alpha1::Repository>& repos) {
  std::vector<v1alpha1::Repository> out;
  for (const auto& repo : repos) {
    // The URL alone is put to the project; input order and duplicates are kept.
    if (project.IsSourcePermitted({.repo_url = repo.repo})) out.push_back(repo);
  }
  return out;
}

std::vector<v1alpha1::RepoCreds> GetPermittedReposCredentials(
    const v1alpha1::AppProject& project, const std::vector<v1alpha1::RepoCreds>& creds) {
  std::vector<v1alpha1::RepoCreds> out;
  for (const auto& c : creds) {
    if (project.IsSourcePermitted({.repo_url = c.url})) out.push_back(c);
  }
  return out;
}

}  // namespace vuvedu::vorn
