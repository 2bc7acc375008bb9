// The generators of an application set: where its parameter sets come from.
//
// Each generator entry sets one kind: a literal list, the registered clusters, directories or
// files of a Git repository, repositories or pull requests of a Git hosting service, a
// cluster-decision resource, a plugin, or the combination of other generators (matrix: cartesian
// product; merge: joined on keys). Inside a matrix or merge, a nested matrix or merge is kept as
// raw JSON and decoded on use, which bounds nesting to two combining levels:
//
//   for (const auto& nested : generator.matrix->generators) {
//     auto inner = ToNestedMatrixGenerator(nested.matrix);   // none when absent
//     if (!inner) return Fail(inner.error());
//     if (*inner) { MatrixGenerator full = ToMatrixGenerator(**inner); ... }
//   }
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/applicationset_template.h"
#include "pkg/apis/meta/v1/types.h"
#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

using StringMap = std::map<std::string, std::string>;

// --- References ---------------------------------------------------------------------------------

struct SecretRef {
  std::string secret_name;
  std::string key;
  bool operator==(const SecretRef&) const = default;
  static const codec::Table<SecretRef>& CodecTable();
};

struct ConfigMapKeyRef {
  std::string config_map_name;
  std::string key;
  bool operator==(const ConfigMapKeyRef&) const = default;
  static const codec::Table<ConfigMapKeyRef>& CodecTable();
};

struct TagFilter {
  std::string key;
  std::string value;
  bool operator==(const TagFilter&) const = default;
  static const codec::Table<TagFilter>& CodecTable();
};

struct BasicAuthBitbucketServer {
  std::string username;
  SecretRef password_ref;
  bool operator==(const BasicAuthBitbucketServer&) const = default;
  static const codec::Table<BasicAuthBitbucketServer>& CodecTable();
};

struct BearerTokenBitbucket {
  SecretRef token_ref;
  bool operator==(const BearerTokenBitbucket&) const = default;
  static const codec::Table<BearerTokenBitbucket>& CodecTable();
};

struct BearerTokenBitbucketCloud {
  SecretRef token_ref;
  bool operator==(const BearerTokenBitbucketCloud&) const = default;
  static const codec::Table<BearerTokenBitbucketCloud>& CodecTable();
};

// --- Simple generators --------------------------------------------------------------------------

struct ListGenerator {
  std::vector<codec::RawJSON> elements;  // one parameter set each
  ApplicationSetTemplate template_;
  std::string elements_yaml;  // more elements as a YAML list of maps
  bool operator==(const ListGenerator&) const = default;
  static const codec::Table<ListGenerator>& CodecTable();
};

struct ClusterGenerator {
  metav1::LabelSelector selector;
  ApplicationSetTemplate template_;
  StringMap values;
  bool flat_list = false;  // all clusters as one `clusters` parameter of a single set
  bool operator==(const ClusterGenerator&) const = default;
  static const codec::Table<ClusterGenerator>& CodecTable();
};

struct GitDirectoryGeneratorItem {
  std::string path;
  bool exclude = false;
  bool operator==(const GitDirectoryGeneratorItem&) const = default;
  static const codec::Table<GitDirectoryGeneratorItem>& CodecTable();
};

struct GitFileGeneratorItem {
  std::string path;
  bool exclude = false;
  bool operator==(const GitFileGeneratorItem&) const = default;
  static const codec::Table<GitFileGeneratorItem>& CodecTable();
};

struct GitGenerator {
  std::string repo_url;
  std::vector<GitDirectoryGeneratorItem> directories;
  std::vector<GitFileGeneratorItem> files;
  std::string revision;
  std::optional<int64_t> requeue_after_seconds;
  ApplicationSetTemplate template_;
  std::string path_param_prefix;
  StringMap values;
  bool operator==(const GitGenerator&) const = default;
  static const codec::Table<GitGenerator>& CodecTable();
};

// A cluster-decision resource.
struct DuckTypeGenerator {
  std::string config_map_ref;
  std::string name;
  std::optional<int64_t> requeue_after_seconds;
  metav1::LabelSelector label_selector;
  ApplicationSetTemplate template_;
  StringMap values;
  bool operator==(const DuckTypeGenerator&) const = default;
  static const codec::Table<DuckTypeGenerator>& CodecTable();
};

struct PluginConfigMapRef {
  std::string name;
  bool operator==(const PluginConfigMapRef&) const = default;
  static const codec::Table<PluginConfigMapRef>& CodecTable();
};

struct PluginInput {
  std::map<std::string, nlohmann::json> parameters;  // handed to the plugin
  bool operator==(const PluginInput&) const = default;
  static const codec::Table<PluginInput>& CodecTable();
};

struct PluginGenerator {
  PluginConfigMapRef config_map_ref;
  PluginInput input;
  std::optional<int64_t> requeue_after_seconds;
  ApplicationSetTemplate template_;
  StringMap values;  // not sent to the plugin
  bool operator==(const PluginGenerator&) const = default;
  static const codec::Table<PluginGenerator>& CodecTable();
};

// --- Hosting-service repositories ---------------------------------------------------------------

struct SCMProviderGeneratorGithub {
  std::string organization;
  std::string api;  // empty: the public GitHub API
  std::optional<SecretRef> token_ref;
  std::string app_secret_name;
  bool all_branches = false;
  bool operator==(const SCMProviderGeneratorGithub&) const = default;
  static const codec::Table<SCMProviderGeneratorGithub>& CodecTable();
};

struct SCMProviderGeneratorGitlab {
  std::string group;
  bool include_subgroups = false;
  std::string api;
  std::optional<SecretRef> token_ref;
  bool all_branches = false;
  bool insecure = false;
  std::optional<bool> include_shared_projects;  // absent counts as true
  std::string topic;
  std::optional<ConfigMapKeyRef> ca_ref;

  bool WillIncludeSharedProjects() const { return include_shared_projects.value_or(true); }

  bool operator==(const SCMProviderGeneratorGitlab&) const = default;
  static const codec::Table<SCMProviderGeneratorGitlab>& CodecTable();
};

struct SCMProviderGeneratorBitbucket {
  std::string owner;
  std::string user;
  SecretRef app_password_ref;
  bool all_branches = false;
  bool operator==(const SCMProviderGeneratorBitbucket&) const = default;
  static const codec::Table<SCMProviderGeneratorBitbucket>& CodecTable();
};

struct SCMProviderGeneratorBitbucketServer {
  std::string project;
  std::string api;
  std::optional<BasicAuthBitbucketServer> basic_auth;
  bool all_branches = false;
  std::optional<BearerTokenBitbucket> bearer_token;
  bool insecure = false;
  std::optional<ConfigMapKeyRef> ca_ref;
  bool operator==(const SCMProviderGeneratorBitbucketServer&) const = default;
  static const codec::Table<SCMProviderGeneratorBitbucketServer>& CodecTable();
};

struct SCMProviderGeneratorGitea {
  std::string owner;
  std::string api;
  std::optional<SecretRef> token_ref;
  bool all_branches = false;
  bool insecure = false;
  bool operator==(const SCMProviderGeneratorGitea&) const = default;
  static const codec::Table<SCMProviderGeneratorGitea>& CodecTable();
};

struct SCMProviderGeneratorAzureDevOps {
  std::string organization;
  std::string api;  // empty: the public Azure DevOps endpoint
  std::string team_project;
  SecretRef access_token_ref;
  bool all_branches = false;
  bool operator==(const SCMProviderGeneratorAzureDevOps&) const = default;
  static const codec::Table<SCMProviderGeneratorAzureDevOps>& CodecTable();
};

struct SCMProviderGeneratorAWSCodeCommit {
  std::vector<TagFilter> tag_filters;
  std::string role;    // empty: the process's own identity
  std::string region;  // empty: the current region
  bool all_branches = false;
  bool operator==(const SCMProviderGeneratorAWSCodeCommit&) const = default;
  static const codec::Table<SCMProviderGeneratorAWSCodeCommit>& CodecTable();
};

// All set conditions must hold for a repository to stay.
struct SCMProviderGeneratorFilter {
  std::optional<std::string> repository_match;
  std::vector<std::string> paths_exist;
  std::vector<std::string> paths_do_not_exist;
  std::optional<std::string> label_match;
  std::optional<std::string> branch_match;
  bool operator==(const SCMProviderGeneratorFilter&) const = default;
  static const codec::Table<SCMProviderGeneratorFilter>& CodecTable();
};

struct SCMProviderGenerator {
  std::optional<SCMProviderGeneratorGithub> github;
  std::optional<SCMProviderGeneratorGitlab> gitlab;
  std::optional<SCMProviderGeneratorBitbucket> bitbucket;
  std::optional<SCMProviderGeneratorBitbucketServer> bitbucket_server;
  std::optional<SCMProviderGeneratorGitea> gitea;
  std::optional<SCMProviderGeneratorAzureDevOps> azure_dev_ops;
  std::vector<SCMProviderGeneratorFilter> filters;
  std::string clone_protocol;  // empty: the provider's default
  std::optional<int64_t> requeue_after_seconds;
  ApplicationSetTemplate template_;
  StringMap values;
  std::optional<SCMProviderGeneratorAWSCodeCommit> aws_code_commit;

  // The `api` of the first set provider among github, gitlab, gitea, bitbucketServer and
  // azureDevOps; empty otherwise.
  std::string CustomApiUrl() const;

  bool operator==(const SCMProviderGenerator&) const = default;
  static const codec::Table<SCMProviderGenerator>& CodecTable();
};

// --- Pull requests ------------------------------------------------------------------------------

struct PullRequestGeneratorGithub {
  std::string owner;
  std::string repo;
  std::string api;
  std::optional<SecretRef> token_ref;
  std::string app_secret_name;
  std::vector<std::string> labels;
  bool operator==(const PullRequestGeneratorGithub&) const = default;
  static const codec::Table<PullRequestGeneratorGithub>& CodecTable();
};

struct PullRequestGeneratorGitLab {
  std::string project;
  std::string api;
  std::optional<SecretRef> token_ref;
  std::vector<std::string> labels;
  std::string pull_request_state;  // empty: all states
  bool insecure = false;
  std::optional<ConfigMapKeyRef> ca_ref;
  bool operator==(const PullRequestGeneratorGitLab&) const = default;
  static const codec::Table<PullRequestGeneratorGitLab>& CodecTable();
};

struct PullRequestGeneratorGitea {
  std::string owner;
  std::string repo;
  std::string api;
  std::optional<SecretRef> token_ref;
  bool insecure = false;
  std::vector<std::string> labels;
  bool operator==(const PullRequestGeneratorGitea&) const = default;
  static const codec::Table<PullRequestGeneratorGitea>& CodecTable();
};

struct PullRequestGeneratorBitbucketServer {
  std::string project;
  std::string repo;
  std::string api;
  std::optional<BasicAuthBitbucketServer> basic_auth;
  std::optional<BearerTokenBitbucket> bearer_token;
  bool insecure = false;
  std::optional<ConfigMapKeyRef> ca_ref;
  bool operator==(const PullRequestGeneratorBitbucketServer&) const = default;
  static const codec::Table<PullRequestGeneratorBitbucketServer>& CodecTable();
};

struct PullRequestGeneratorBitbucket {
  std::string owner;
  std::string repo;
  std::string api;  // empty: the public Bitbucket API
  std::optional<BasicAuthBitbucketServer> basic_auth;
  std::optional<BearerTokenBitbucketCloud> bearer_token;
  bool operator==(const PullRequestGeneratorBitbucket&) const = default;
  static const codec::Table<PullRequestGeneratorBitbucket>& CodecTable();
};

struct PullRequestGeneratorAzureDevOps {
  std::string organization;
  std::string project;
  std::string repo;
  std::string api;
  std::optional<SecretRef> token_ref;
  std::vector<std::string> labels;
  bool operator==(const PullRequestGeneratorAzureDevOps&) const = default;
  static const codec::Table<PullRequestGeneratorAzureDevOps>& CodecTable();
};

struct PullRequestGeneratorFilter {
  std::optional<std::string> branch_match;
  std::optional<std::string> target_branch_match;
  std::optional<std::string> title_match;
  bool operator==(const PullRequestGeneratorFilter&) const = default;
  static const codec::Table<PullRequestGeneratorFilter>& CodecTable();
};

struct PullRequestGenerator {
  std::optional<PullRequestGeneratorGithub> github;
  std::optional<PullRequestGeneratorGitLab> gitlab;
  std::optional<PullRequestGeneratorGitea> gitea;
  std::optional<PullRequestGeneratorBitbucketServer> bitbucket_server;
  std::vector<PullRequestGeneratorFilter> filters;
  std::optional<int64_t> requeue_after_seconds;
  ApplicationSetTemplate template_;
  std::optional<PullRequestGeneratorBitbucket> bitbucket;
  std::optional<PullRequestGeneratorAzureDevOps> azure_dev_ops;
  StringMap values;
  bool continue_on_repo_not_found_error = false;

  // The `api` of the first set provider among github, gitlab, gitea, bitbucketServer,
  // bitbucket and azuredevops; empty otherwise.
  std::string CustomApiUrl() const;

  bool operator==(const PullRequestGenerator&) const = default;
  static const codec::Table<PullRequestGenerator>& CodecTable();
};

// --- Combining generators -----------------------------------------------------------------------

// A generator inside a nested matrix or merge: no further combining.
struct ApplicationSetTerminalGenerator {
  std::optional<ListGenerator> list;
  std::optional<ClusterGenerator> clusters;
  std::optional<GitGenerator> git;
  std::optional<SCMProviderGenerator> scm_provider;
  std::optional<DuckTypeGenerator> cluster_decision_resource;
  std::optional<PullRequestGenerator> pull_request;
  std::optional<PluginGenerator> plugin;
  std::optional<metav1::LabelSelector> selector;
  bool operator==(const ApplicationSetTerminalGenerator&) const = default;
  static const codec::Table<ApplicationSetTerminalGenerator>& CodecTable();
};

using ApplicationSetTerminalGenerators = std::vector<ApplicationSetTerminalGenerator>;

struct NestedMatrixGenerator {
  ApplicationSetTerminalGenerators generators;
  bool operator==(const NestedMatrixGenerator&) const = default;
  static const codec::Table<NestedMatrixGenerator>& CodecTable();
};

struct NestedMergeGenerator {
  ApplicationSetTerminalGenerators generators;
  std::vector<std::string> merge_keys;
  bool operator==(const NestedMergeGenerator&) const = default;
  static const codec::Table<NestedMergeGenerator>& CodecTable();
};

// A generator inside a matrix or merge; `matrix` and `merge` hold raw JSON (empty: absent).
struct ApplicationSetNestedGenerator {
  std::optional<ListGenerator> list;
  std::optional<ClusterGenerator> clusters;
  std::optional<GitGenerator> git;
  std::optional<SCMProviderGenerator> scm_provider;
  std::optional<DuckTypeGenerator> cluster_decision_resource;
  std::optional<PullRequestGenerator> pull_request;
  codec::RawJSON matrix;
  codec::RawJSON merge;
  std::optional<metav1::LabelSelector> selector;
  std::optional<PluginGenerator> plugin;
  bool operator==(const ApplicationSetNestedGenerator&) const = default;
  static const codec::Table<ApplicationSetNestedGenerator>& CodecTable();
};

struct MatrixGenerator {
  std::vector<ApplicationSetNestedGenerator> generators;
  ApplicationSetTemplate template_;
  bool operator==(const MatrixGenerator&) const = default;
  static const codec::Table<MatrixGenerator>& CodecTable();
};

struct MergeGenerator {
  std::vector<ApplicationSetNestedGenerator> generators;
  std::vector<std::string> merge_keys;  // parameters whose equal values merge two sets
  ApplicationSetTemplate template_;
  bool operator==(const MergeGenerator&) const = default;
  static const codec::Table<MergeGenerator>& CodecTable();
};

// A top-level generator entry; one kind is set.
struct ApplicationSetGenerator {
  std::optional<ListGenerator> list;
  std::optional<ClusterGenerator> clusters;
  std::optional<GitGenerator> git;
  std::optional<SCMProviderGenerator> scm_provider;
  std::optional<DuckTypeGenerator> cluster_decision_resource;
  std::optional<PullRequestGenerator> pull_request;
  std::optional<MatrixGenerator> matrix;
  std::optional<MergeGenerator> merge;
  std::optional<metav1::LabelSelector> selector;
  std::optional<PluginGenerator> plugin;
  bool operator==(const ApplicationSetGenerator&) const = default;
  static const codec::Table<ApplicationSetGenerator>& CodecTable();
};

// Decodes the raw JSON of a nested matrix / merge: none for empty input, the decoding error
// for malformed input.
errors::Result<std::optional<NestedMatrixGenerator>> ToNestedMatrixGenerator(
    const codec::RawJSON& raw);
errors::Result<std::optional<NestedMergeGenerator>> ToNestedMergeGenerator(
    const codec::RawJSON& raw);

// The full forms of nested combining generators (no template; the merge keeps its keys).
MatrixGenerator ToMatrixGenerator(const NestedMatrixGenerator& nested);
MergeGenerator ToMergeGenerator(const NestedMergeGenerator& nested);

}  // namespace vuvedu::application::v1alpha1
