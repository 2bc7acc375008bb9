/*
 * Turns typed calls into JSON request bodies for CallAWSJSON and copies the answers into plain
 * structs. Both clients work the same way: put the arguments into a body, return a failed call's
 * error unchanged, then read the fields leniently, so that a missing or mistyped one leaves its
 * target empty. Listings give one page and its token, which the caller passes to the next call.
 * The factories at the end return the classes behind their interfaces; the config stored at
 * construction is their only state.
 */
#include "platform/scm/codecommit.h"

#include <nlohmann/json.hpp>

namespace vuvedu::platform::scm {
namespace {

using nlohmann::json;

// Also works on a value that is no object, because json::find then gives end(). Callers rely on
// the empty result: a missing nextToken reads as "", the sign of the last page.
std::string Text(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing list gives an empty vector, so a folder without files needs no special case. Entries
// that are not objects are skipped.
std::vector<std::string> Paths(const json& answer, const char* key) {
  std::vector<std::string> out;
  if (auto it = answer.find(key); it != answer.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_object()) out.push_back(Text(entry, "relativePath"));
    }
  }
  return out;
}

class CodeCommit final : public AWSCodeCommitClient {
 public:
  explicit CodeCommit(AWSConfig config) : config_(std::move(config)) {}

  errors::Result<CodeCommitFolder> GetFolder(const context::Context& ctx,
                                             const std::string& repository,
                                             const std::string& commit_specifier,
                                             const std::string& folder_path) override {
    auto answer = Call(ctx, "GetFolder",
                       {{"repositoryName", repository},
                        {"commitSpecifier", commit_specifier},
                        {"folderPath", folder_path}});
    if (!answer) return std::unexpected(answer.error());
    return CodeCommitFolder{.sub_modules = Paths(*answer, "subModules"),
                            .sub_folders = Paths(*answer, "subFolders"),
                            .files = Paths(*answer, "files"),
                            .symbolic_links = Paths(*answer, "symbolicLinks")};
  }

  errors::Result<std::optional<CodeCommitRepositoryMetadata>> GetRepository(
      const context::Context& ctx, const std::string& repository) override {
    auto answer = Call(ctx, "GetRepository", {{"repositoryName", repository}});
    if (!answer) return std::unexpected(answer.error());
    auto it = answer->find("repositoryMetadata");
    if (it == answer->end() || !it->is_object()) return std::nullopt;
    CodeCommitRepositoryMetadata m{.account_id = Text(*it, "accountId"),
                                   .repository_id = Text(*it, "repositoryId"),
                                   .repository_name = Text(*it, "repositoryName"),
                                   .clone_url_http = Text(*it, "cloneUrlHttp"),
                                   .clone_url_ssh = Text(*it, "cloneUrlSsh")};
    // Text would give "" here; the separate lookup keeps default_branch unset, so callers can tell
    // a repository without one from a named branch.
    if (auto b = it->find("defaultBranch"); b != it->end() && b->is_string()) {
      m.default_branch = b->get<std::string>();
    }
    return m;
  }

  errors::Result<CodeCommitPage> ListBranches(const context::Context& ctx,
                                              const std::string& repository,
                                              const std::string& next_token) override {
    // The doubled braces make nlohmann build an object from one pair, such as {"repositoryName":
    // "app"}. The token joins it only when there is one, so an empty next_token asks for the first
    // page.
    json body = {{"repositoryName", repository}};
    if (!next_token.empty()) body["nextToken"] = next_token;
    auto answer = Call(ctx, "ListBranches", body);
    if (!answer) return std::unexpected(answer.error());
    CodeCommitPage page{.next_token = Text(*answer, "nextToken")};
    if (auto it = answer->find("branches"); it != answer->end() && it->is_array()) {
      // Branches arrive as plain strings, while ListRepositories has to unpack objects.
      for (const auto& b : *it) {
        if (b.is_string()) page.names.push_back(b.get<std::string>());
      }
    }
    return page;
  }

  errors::Result<CodeCommitPage> ListRepositories(const context::Context& ctx,
                                                  const std::string& next_token) override {
    // A default json is null and would be sent as such when no token is set; object() makes the
    // empty body {}.
    json body = json::object();
    if (!next_token.empty()) body["nextToken"] = next_token;
    auto answer = Call(ctx, "ListRepositories", body);
    if (!answer) return std::unexpected(answer.error());
    CodeCommitPage page{.next_token = Text(*answer, "nextToken")};
    if (auto it = answer->find("repositories"); it != answer->end() && it->is_array()) {
      for (const auto& r : *it) {
        if (r.is_object()) page.names.push_back(Text(r, "repositoryName"));
      }
    }
    return page;
  }

 private:
  // Puts the service prefix in front of the operation: "GetFolder" becomes
  // "CodeCommit_20150413.GetFolder".
  errors::Result<json> Call(const context::Context& ctx, const char* operation, const json& body) {
    return CallAWSJSON(config_, ctx,
                       {.endpoint_prefix = "codecommit",
                        .target = std::string("CodeCommit_20150413.") + operation},
                       body);
  }

  AWSConfig config_;
};

class Tagging final : public AWSTaggingClient {
 public:
  explicit Tagging(AWSConfig config) : config_(std::move(config)) {}

  errors::Result<TaggedResources> GetResources(const context::Context& ctx,
                                               const std::string& resource_type,
                                               const std::vector<TagFilter>& filters,
                                               const std::string& pagination_token) override {
    // Starts as an array so that an empty filter list is sent as [] and not as null.
    json tag_filters = json::array();
    for (const auto& f : filters) {
      json entry = {{"Key", f.key}};
      // Filter {"team", {"a", "b"}} becomes {"Key": "team", "Values": ["a", "b"]}; without values
      // the member is left out instead of sent as an empty list.
      if (!f.values.empty()) entry["Values"] = f.values;
      tag_filters.push_back(std::move(entry));
    }
    // The braces round resource_type make a JSON list with that one element.
    json body = {{"ResourceTypeFilters", {resource_type}}, {"TagFilters", tag_filters}};
    if (!pagination_token.empty()) body["PaginationToken"] = pagination_token;
    auto answer = CallAWSJSON(
        config_, ctx,
        {.endpoint_prefix = "tagging", .target = "ResourceGroupsTaggingAPI_20170126.GetResources"},
        body);
    if (!answer) return std::unexpected(answer.error());
    TaggedResources out{.pagination_token = Text(*answer, "PaginationToken")};
    if (auto it = answer->find("ResourceTagMappingList"); it != answer->end() && it->is_array()) {
      for (const auto& r : *it) {
        if (r.is_object()) out.arns.push_back(Text(r, "ResourceARN"));
      }
    }
    return out;
  }

 private:
  AWSConfig config_;
};

}  // namespace

// The constructor takes its config by value, so the client holds its own copy and the caller's
// object need not outlive it.
std::unique_ptr<AWSCodeCommitClient> NewCodeCommitClient(const AWSConfig& config) {
  return std::make_unique<CodeCommit>(config);
}

std::unique_ptr<AWSTaggingClient> NewTaggingClient(const AWSConfig& config) {
  return std::make_unique<Tagging>(config);
}

}  // namespace vuvedu::platform::scm
