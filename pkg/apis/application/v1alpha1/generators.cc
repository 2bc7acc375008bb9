/*
 * Describes the application-set generator records to the codec as field tables, and turns nested
 * matrix and merge generators into their top-level forms. Each table is a function-local static
 * that is built on the first call and then returned by reference. A nested combination arrives as
 * raw JSON: one function decodes it through these tables, and a second one widens the terminal
 * generators inside it, so that the result has the same type as a top-level combination.
 * Separately, the two provider generators can report the API address configured for whichever
 * provider is set.
 */
#include "pkg/apis/application/v1alpha1/generators.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;

// --- Tables ------------------------------------------------------------------------------------

const codec::Table<SecretRef>& SecretRef::CodecTable() {
  // C++ runs this initialiser once, even when threads race for the first call, and building on
  // demand avoids any dependence on the order in which source files are initialised. The functions
  // below repeat the pattern.
  static const codec::Table<SecretRef> table(
      "SecretRef", {Field("secretName", 1, &SecretRef::secret_name).Always(),
                    Field("key", 2, &SecretRef::key).Always()});
  return table;
}

const codec::Table<ConfigMapKeyRef>& ConfigMapKeyRef::CodecTable() {
  static const codec::Table<ConfigMapKeyRef> table(
      "ConfigMapKeyRef", {Field("configMapName", 1, &ConfigMapKeyRef::config_map_name).Always(),
                          Field("key", 2, &ConfigMapKeyRef::key).Always()});
  return table;
}

const codec::Table<TagFilter>& TagFilter::CodecTable() {
  // The key is marked Always and the value is not, so a filter may name a key alone.
  static const codec::Table<TagFilter> table(
      "TagFilter",
      {Field("key", 1, &TagFilter::key).Always(), Field("value", 2, &TagFilter::value)});
  return table;
}

const codec::Table<BasicAuthBitbucketServer>& BasicAuthBitbucketServer::CodecTable() {
  using T = BasicAuthBitbucketServer;
  // Both parts are marked Always, because a user name is of no use here without the reference to
  // its password.
  static const codec::Table<T> table("BasicAuthBitbucketServer",
                                     {Field("username", 1, &T::username).Always(),
                                      Field("passwordRef", 2, &T::password_ref).Always()});
  return table;
}

const codec::Table<BearerTokenBitbucket>& BearerTokenBitbucket::CodecTable() {
  static const codec::Table<BearerTokenBitbucket> table(
      "BearerTokenBitbucket", {Field("tokenRef", 1, &BearerTokenBitbucket::token_ref).Always()});
  return table;
}

const codec::Table<BearerTokenBitbucketCloud>& BearerTokenBitbucketCloud::CodecTable() {
  static const codec::Table<BearerTokenBitbucketCloud> table(
      "BearerTokenBitbucketCloud",
      {Field("tokenRef", 1, &BearerTokenBitbucketCloud::token_ref).Always()});
  return table;
}

const codec::Table<ListGenerator>& ListGenerator::CodecTable() {
  using T = ListGenerator;
  // Entries need not follow the order of the member names or of their use: elementsYaml has number
  // 3, after the template.
  static const codec::Table<T> table(
      "ListGenerator",
      {Field("elements", 1, &T::elements).Always(), Field("template", 2, &T::template_).OmitEmpty(),
       Field("elementsYaml", 3, &T::elements_yaml)});
  return table;
}

const codec::Table<ClusterGenerator>& ClusterGenerator::CodecTable() {
  using T = ClusterGenerator;
  // The selector is marked OmitEmpty here but not in the generator wrappers further down, so the
  // entries can't be copied from one table to the other unchanged.
  static const codec::Table<T> table(
      "ClusterGenerator", {Field("selector", 1, &T::selector).OmitEmpty(),
                           Field("template", 2, &T::template_).OmitEmpty(),
                           Field("values", 3, &T::values), Field("flatList", 4, &T::flat_list)});
  return table;
}

const codec::Table<GitDirectoryGeneratorItem>& GitDirectoryGeneratorItem::CodecTable() {
  using T = GitDirectoryGeneratorItem;
  static const codec::Table<T> table(
      "GitDirectoryGeneratorItem",
      {Field("path", 1, &T::path).Always(), Field("exclude", 2, &T::exclude)});
  return table;
}

const codec::Table<GitFileGeneratorItem>& GitFileGeneratorItem::CodecTable() {
  using T = GitFileGeneratorItem;
  // Same names, numbers and markers as GitDirectoryGeneratorItem, but a separate table, since a
  // table is bound to one C++ type.
  static const codec::Table<T> table("GitFileGeneratorItem", {Field("path", 1, &T::path).Always(),
                                                              Field("exclude", 2, &T::exclude)});
  return table;
}

const codec::Table<GitGenerator>& GitGenerator::CodecTable() {
  using T = GitGenerator;
  // The name "repoURL" keeps its capitals while the member is repo_url; names are given by hand
  // and not derived from the members. Repository and revision are marked Always, whereas
  // directories and files may each be left out.
  static const codec::Table<T> table(
      "GitGenerator",
      {Field("repoURL", 1, &T::repo_url).Always(), Field("directories", 2, &T::directories),
       Field("files", 3, &T::files), Field("revision", 4, &T::revision).Always(),
       Field("requeueAfterSeconds", 5, &T::requeue_after_seconds),
       Field("template", 6, &T::template_).OmitEmpty(),
       Field("pathParamPrefix", 7, &T::path_param_prefix), Field("values", 8, &T::values)});
  return table;
}

const codec::Table<DuckTypeGenerator>& DuckTypeGenerator::CodecTable() {
  using T = DuckTypeGenerator;
  // Shared settings have no common numbering across generators: values is 6 here, 8 in
  // GitGenerator and 3 in ClusterGenerator. Look the number up in the table concerned.
  static const codec::Table<T> table(
      "DuckTypeGenerator",
      {Field("configMapRef", 1, &T::config_map_ref).Always(), Field("name", 2, &T::name),
       Field("requeueAfterSeconds", 3, &T::requeue_after_seconds),
       Field("labelSelector", 4, &T::label_selector).OmitEmpty(),
       Field("template", 5, &T::template_).OmitEmpty(), Field("values", 6, &T::values)});
  return table;
}

const codec::Table<PluginConfigMapRef>& PluginConfigMapRef::CodecTable() {
  static const codec::Table<PluginConfigMapRef> table(
      "PluginConfigMapRef", {Field("name", 1, &PluginConfigMapRef::name).Always()});
  return table;
}

const codec::Table<PluginInput>& PluginInput::CodecTable() {
  static const codec::Table<PluginInput> table("PluginInput",
                                               {Field("parameters", 1, &PluginInput::parameters)});
  return table;
}

const codec::Table<PluginGenerator>& PluginGenerator::CodecTable() {
  using T = PluginGenerator;
  // Besides the template, the input is marked OmitEmpty, so a plugin that takes no parameters
  // needs no empty input object.
  static const codec::Table<T> table(
      "PluginGenerator",
      {Field("configMapRef", 1, &T::config_map_ref).Always(),
       Field("input", 2, &T::input).OmitEmpty(),
       Field("requeueAfterSeconds", 3, &T::requeue_after_seconds),
       Field("template", 4, &T::template_).OmitEmpty(), Field("values", 5, &T::values)});
  return table;
}

const codec::Table<SCMProviderGeneratorGithub>& SCMProviderGeneratorGithub::CodecTable() {
  using T = SCMProviderGeneratorGithub;
  // Only the organization is marked Always. The token reference and the app secret name are both
  // optional entries, and the table does not force a choice between them.
  static const codec::Table<T> table(
      "SCMProviderGeneratorGithub",
      {Field("organization", 1, &T::organization).Always(), Field("api", 2, &T::api),
       Field("tokenRef", 3, &T::token_ref), Field("appSecretName", 4, &T::app_secret_name),
       Field("allBranches", 5, &T::all_branches)});
  return table;
}

const codec::Table<SCMProviderGeneratorGitlab>& SCMProviderGeneratorGitlab::CodecTable() {
  using T = SCMProviderGeneratorGitlab;
  static const codec::Table<T> table(
      "SCMProviderGeneratorGitlab",
      {Field("group", 1, &T::group).Always(), Field("includeSubgroups", 2, &T::include_subgroups),
       Field("api", 3, &T::api), Field("tokenRef", 4, &T::token_ref),
       Field("allBranches", 5, &T::all_branches), Field("insecure", 6, &T::insecure),
       Field("includeSharedProjects", 7, &T::include_shared_projects), Field("topic", 8, &T::topic),
       Field("caRef", 9, &T::ca_ref)});
  return table;
}

const codec::Table<SCMProviderGeneratorBitbucket>& SCMProviderGeneratorBitbucket::CodecTable() {
  using T = SCMProviderGeneratorBitbucket;
  // There is no API address among these entries, which is why SCMProviderGenerator::CustomApiUrl
  // has no branch for this provider.
  static const codec::Table<T> table(
      "SCMProviderGeneratorBitbucket",
      {Field("owner", 1, &T::owner).Always(), Field("user", 2, &T::user).Always(),
       Field("appPasswordRef", 3, &T::app_password_ref).Always(),
       Field("allBranches", 4, &T::all_branches)});
  return table;
}

const codec::Table<SCMProviderGeneratorBitbucketServer>&
SCMProviderGeneratorBitbucketServer::CodecTable() {
  using T = SCMProviderGeneratorBitbucketServer;
  // Project and API address are both marked Always, in contrast to the GitHub and GitLab tables,
  // where the address is optional. Basic credentials and bearer token are independent optional
  // entries; nothing here makes them exclusive.
  static const codec::Table<T> table(
      "SCMProviderGeneratorBitbucketServer",
      {Field("project", 1, &T::project).Always(), Field("api", 2, &T::api).Always(),
       Field("basicAuth", 3, &T::basic_auth), Field("allBranches", 4, &T::all_branches),
       Field("bearerToken", 5, &T::bearer_token), Field("insecure", 6, &T::insecure),
       Field("caRef", 7, &T::ca_ref)});
  return table;
}

const codec::Table<SCMProviderGeneratorGitea>& SCMProviderGeneratorGitea::CodecTable() {
  using T = SCMProviderGeneratorGitea;
  // The API address is marked Always, as it is for Bitbucket Server.
  static const codec::Table<T> table(
      "SCMProviderGeneratorGitea",
      {Field("owner", 1, &T::owner).Always(), Field("api", 2, &T::api).Always(),
       Field("tokenRef", 3, &T::token_ref), Field("allBranches", 4, &T::all_branches),
       Field("insecure", 5, &T::insecure)});
  return table;
}

const codec::Table<SCMProviderGeneratorAzureDevOps>& SCMProviderGeneratorAzureDevOps::CodecTable() {
  using T = SCMProviderGeneratorAzureDevOps;
  // The numbers run from 5 to 9, so an entry's number can't be worked out from its position. Keep
  // them as they are when adding or moving entries.
  static const codec::Table<T> table(
      "SCMProviderGeneratorAzureDevOps",
      {Field("organization", 5, &T::organization).Always(), Field("api", 6, &T::api),
       Field("teamProject", 7, &T::team_project).Always(),
       Field("accessTokenRef", 8, &T::access_token_ref).Always(),
       Field("allBranches", 9, &T::all_branches)});
  return table;
}

const codec::Table<SCMProviderGeneratorAWSCodeCommit>&
SCMProviderGeneratorAWSCodeCommit::CodecTable() {
  using T = SCMProviderGeneratorAWSCodeCommit;
  // No entry is marked Always, so an empty record is acceptable to this table. It has no API
  // address either, and CustomApiUrl therefore leaves this provider out.
  static const codec::Table<T> table(
      "SCMProviderGeneratorAWSCodeCommit",
      {Field("tagFilters", 1, &T::tag_filters), Field("role", 2, &T::role),
       Field("region", 3, &T::region), Field("allBranches", 4, &T::all_branches)});
  return table;
}

const codec::Table<SCMProviderGeneratorFilter>& SCMProviderGeneratorFilter::CodecTable() {
  using T = SCMProviderGeneratorFilter;
  // None of the conditions is marked Always, so a filter can use any subset of them.
  static const codec::Table<T> table(
      "SCMProviderGeneratorFilter",
      {Field("repositoryMatch", 1, &T::repository_match), Field("pathsExist", 2, &T::paths_exist),
       Field("pathsDoNotExist", 3, &T::paths_do_not_exist), Field("labelMatch", 4, &T::label_match),
       Field("branchMatch", 5, &T::branch_match)});
  return table;
}

const codec::Table<SCMProviderGenerator>& SCMProviderGenerator::CodecTable() {
  using T = SCMProviderGenerator;
  // Provider entries and shared settings are mixed: awsCodeCommit has number 12, after the shared
  // ones. The table lets several providers be present at once; CustomApiUrl settles that case by
  // its order of checks.
  static const codec::Table<T> table(
      "SCMProviderGenerator",
      {Field("github", 1, &T::github), Field("gitlab", 2, &T::gitlab),
       Field("bitbucket", 3, &T::bitbucket), Field("bitbucketServer", 4, &T::bitbucket_server),
       Field("gitea", 5, &T::gitea), Field("azureDevOps", 6, &T::azure_dev_ops),
       Field("filters", 7, &T::filters), Field("cloneProtocol", 8, &T::clone_protocol),
       Field("requeueAfterSeconds", 9, &T::requeue_after_seconds),
       Field("template", 10, &T::template_).OmitEmpty(), Field("values", 11, &T::values),
       Field("awsCodeCommit", 12, &T::aws_code_commit)});
  return table;
}

const codec::Table<PullRequestGeneratorGithub>& PullRequestGeneratorGithub::CodecTable() {
  using T = PullRequestGeneratorGithub;
  // Owner and repository are both marked Always, whereas the SCM provider counterpart needs just
  // an organization.
  static const codec::Table<T> table(
      "PullRequestGeneratorGithub",
      {Field("owner", 1, &T::owner).Always(), Field("repo", 2, &T::repo).Always(),
       Field("api", 3, &T::api), Field("tokenRef", 4, &T::token_ref),
       Field("appSecretName", 5, &T::app_secret_name), Field("labels", 6, &T::labels)});
  return table;
}

const codec::Table<PullRequestGeneratorGitLab>& PullRequestGeneratorGitLab::CodecTable() {
  using T = PullRequestGeneratorGitLab;
  static const codec::Table<T> table(
      "PullRequestGeneratorGitLab",
      {Field("project", 1, &T::project).Always(), Field("api", 2, &T::api),
       Field("tokenRef", 3, &T::token_ref), Field("labels", 4, &T::labels),
       Field("pullRequestState", 5, &T::pull_request_state), Field("insecure", 6, &T::insecure),
       Field("caRef", 7, &T::ca_ref)});
  return table;
}

const codec::Table<PullRequestGeneratorGitea>& PullRequestGeneratorGitea::CodecTable() {
  using T = PullRequestGeneratorGitea;
  // Unlike in the GitHub table, the API address is marked Always, and number 5 belongs to the
  // insecure flag instead of the app secret name.
  static const codec::Table<T> table(
      "PullRequestGeneratorGitea",
      {Field("owner", 1, &T::owner).Always(), Field("repo", 2, &T::repo).Always(),
       Field("api", 3, &T::api).Always(), Field("tokenRef", 4, &T::token_ref),
       Field("insecure", 5, &T::insecure), Field("labels", 6, &T::labels)});
  return table;
}

const codec::Table<PullRequestGeneratorBitbucketServer>&
PullRequestGeneratorBitbucketServer::CodecTable() {
  using T = PullRequestGeneratorBitbucketServer;
  static const codec::Table<T> table(
      "PullRequestGeneratorBitbucketServer",
      {Field("project", 1, &T::project).Always(), Field("repo", 2, &T::repo).Always(),
       Field("api", 3, &T::api).Always(), Field("basicAuth", 4, &T::basic_auth),
       Field("bearerToken", 5, &T::bearer_token), Field("insecure", 6, &T::insecure),
       Field("caRef", 7, &T::ca_ref)});
  return table;
}

const codec::Table<PullRequestGeneratorBitbucket>& PullRequestGeneratorBitbucket::CodecTable() {
  using T = PullRequestGeneratorBitbucket;
  // This record does have an API address, unlike its SCM provider counterpart, so
  // PullRequestGenerator::CustomApiUrl includes a branch for it.
  static const codec::Table<T> table(
      "PullRequestGeneratorBitbucket",
      {Field("owner", 1, &T::owner).Always(), Field("repo", 2, &T::repo).Always(),
       Field("api", 3, &T::api), Field("basicAuth", 4, &T::basic_auth),
       Field("bearerToken", 5, &T::bearer_token)});
  return table;
}

const codec::Table<PullRequestGeneratorAzureDevOps>& PullRequestGeneratorAzureDevOps::CodecTable() {
  using T = PullRequestGeneratorAzureDevOps;
  // Names and numbers differ from the SCM provider table for the same service: "project" and
  // "tokenRef" here, "teamProject" and "accessTokenRef" there.
  static const codec::Table<T> table(
      "PullRequestGeneratorAzureDevOps",
      {Field("organization", 1, &T::organization).Always(),
       Field("project", 2, &T::project).Always(), Field("repo", 3, &T::repo).Always(),
       Field("api", 4, &T::api), Field("tokenRef", 5, &T::token_ref),
       Field("labels", 6, &T::labels)});
  return table;
}

const codec::Table<PullRequestGeneratorFilter>& PullRequestGeneratorFilter::CodecTable() {
  using T = PullRequestGeneratorFilter;
  static const codec::Table<T> table("PullRequestGeneratorFilter",
                                     {Field("branchMatch", 1, &T::branch_match),
                                      Field("targetBranchMatch", 2, &T::target_branch_match),
                                      Field("titleMatch", 3, &T::title_match)});
  return table;
}

const codec::Table<PullRequestGenerator>& PullRequestGenerator::CodecTable() {
  using T = PullRequestGenerator;
  // The name is "azuredevops" here but "azureDevOps" in SCMProviderGenerator. Both spellings
  // belong to the data format, so making them alike would change what one of the tables reads and
  // writes.
  static const codec::Table<T> table(
      "PullRequestGenerator",
      {Field("github", 1, &T::github), Field("gitlab", 2, &T::gitlab), Field("gitea", 3, &T::gitea),
       Field("bitbucketServer", 4, &T::bitbucket_server), Field("filters", 5, &T::filters),
       Field("requeueAfterSeconds", 6, &T::requeue_after_seconds),
       Field("template", 7, &T::template_).OmitEmpty(), Field("bitbucket", 8, &T::bitbucket),
       Field("azuredevops", 9, &T::azure_dev_ops), Field("values", 10, &T::values),
       Field("continueOnRepoNotFoundError", 11, &T::continue_on_repo_not_found_error)});
  return table;
}

const codec::Table<ApplicationSetTerminalGenerator>& ApplicationSetTerminalGenerator::CodecTable() {
  using T = ApplicationSetTerminalGenerator;
  // Has no matrix or merge entry, which is what ends the nesting: a generator at this level can't
  // combine others. Without those two entries, plugin and selector have numbers 7 and 8, while the
  // nested and top-level tables give 10 and 9.
  static const codec::Table<T> table(
      "ApplicationSetTerminalGenerator",
      {Field("list", 1, &T::list), Field("clusters", 2, &T::clusters), Field("git", 3, &T::git),
       Field("scmProvider", 4, &T::scm_provider),
       Field("clusterDecisionResource", 5, &T::cluster_decision_resource),
       Field("pullRequest", 6, &T::pull_request), Field("plugin", 7, &T::plugin),
       Field("selector", 8, &T::selector)});
  return table;
}

const codec::Table<NestedMatrixGenerator>& NestedMatrixGenerator::CodecTable() {
  // Has no template entry, unlike MatrixGenerator, so ToMatrixGenerator has none to carry over.
  static const codec::Table<NestedMatrixGenerator> table(
      "NestedMatrixGenerator",
      {Field("generators", 1, &NestedMatrixGenerator::generators).Always()});
  return table;
}

const codec::Table<NestedMergeGenerator>& NestedMergeGenerator::CodecTable() {
  using T = NestedMergeGenerator;
  // The merge keys are marked Always along with the generators; they share their numbers with
  // MergeGenerator, which adds a template as number 3.
  static const codec::Table<T> table("NestedMergeGenerator",
                                     {Field("generators", 1, &T::generators).Always(),
                                      Field("mergeKeys", 2, &T::merge_keys).Always()});
  return table;
}

const codec::Table<ApplicationSetNestedGenerator>& ApplicationSetNestedGenerator::CodecTable() {
  using T = ApplicationSetNestedGenerator;
  // Names and numbers agree entry by entry with ApplicationSetGenerator below. A generator kind
  // added to one of the tables should get the same number in the other, and a new member also
  // needs a line in ToNested.
  static const codec::Table<T> table(
      "ApplicationSetNestedGenerator",
      {Field("list", 1, &T::list), Field("clusters", 2, &T::clusters), Field("git", 3, &T::git),
       Field("scmProvider", 4, &T::scm_provider),
       Field("clusterDecisionResource", 5, &T::cluster_decision_resource),
       Field("pullRequest", 6, &T::pull_request), Field("matrix", 7, &T::matrix),
       Field("merge", 8, &T::merge), Field("selector", 9, &T::selector),
       Field("plugin", 10, &T::plugin)});
  return table;
}

const codec::Table<MatrixGenerator>& MatrixGenerator::CodecTable() {
  using T = MatrixGenerator;
  // The template is marked OmitEmpty; it stays empty in records that come from ToMatrixGenerator.
  static const codec::Table<T> table("MatrixGenerator",
                                     {Field("generators", 1, &T::generators).Always(),
                                      Field("template", 2, &T::template_).OmitEmpty()});
  return table;
}

const codec::Table<MergeGenerator>& MergeGenerator::CodecTable() {
  using T = MergeGenerator;
  static const codec::Table<T> table("MergeGenerator",
                                     {Field("generators", 1, &T::generators).Always(),
                                      Field("mergeKeys", 2, &T::merge_keys).Always(),
                                      Field("template", 3, &T::template_).OmitEmpty()});
  return table;
}

const codec::Table<ApplicationSetGenerator>& ApplicationSetGenerator::CodecTable() {
  using T = ApplicationSetGenerator;
  // The top of the nesting: its matrix and merge entries hold combinations whose members are
  // nested generators, which in turn may combine terminal ones.
  static const codec::Table<T> table(
      "ApplicationSetGenerator",
      {Field("list", 1, &T::list), Field("clusters", 2, &T::clusters), Field("git", 3, &T::git),
       Field("scmProvider", 4, &T::scm_provider),
       Field("clusterDecisionResource", 5, &T::cluster_decision_resource),
       Field("pullRequest", 6, &T::pull_request), Field("matrix", 7, &T::matrix),
       Field("merge", 8, &T::merge), Field("selector", 9, &T::selector),
       Field("plugin", 10, &T::plugin)});
  return table;
}

// --- Operations --------------------------------------------------------------------------------

std::string SCMProviderGenerator::CustomApiUrl() const {
  // The first provider that is set decides, even if its address is empty: with github set without
  // an address and gitlab set with one, the result is "" and gitlab is not consulted.
  if (github) return github->api;
  if (gitlab) return gitlab->api;
  if (gitea) return gitea->api;
  if (bitbucket_server) return bitbucket_server->api;
  if (azure_dev_ops) return azure_dev_ops->api;
  // Reached when no provider is set, and also for bitbucket and aws_code_commit. A caller can't
  // tell these cases from a provider whose address was left empty.
  return "";
}

std::string PullRequestGenerator::CustomApiUrl() const {
  // Same rule as for SCM providers: the order of the checks is the precedence, and an empty
  // address in the first match ends the search.
  if (github) return github->api;
  if (gitlab) return gitlab->api;
  if (gitea) return gitea->api;
  if (bitbucket_server) return bitbucket_server->api;
  // The SCM version has no such branch, because that Bitbucket record has no address field.
  if (bitbucket) return bitbucket->api;
  if (azure_dev_ops) return azure_dev_ops->api;
  return "";
}

namespace {

// Keeps three outcomes apart: nothing given is a success without a value, undecodable text is an
// error, and anything else is a success with the decoded record. Callers must therefore check the
// Result first and then the optional inside it.
template <typename Nested>
errors::Result<std::optional<Nested>> DecodeNested(const codec::RawJSON& raw) {
  // Must come before the decoding, because empty text is not valid JSON and would turn an absent
  // generator into an error.
  if (raw.empty()) return std::optional<Nested>();
  auto decoded = codec::FromJSON<Nested>(raw);
  // The decoder's error is passed on without added context, so naming the generator concerned is
  // left to the caller.
  if (!decoded) return errors::Fail(decoded.error());
  return std::optional<Nested>(std::move(*decoded));
}

// Widens terminal generators to the nested type that matrix and merge generators hold. The input
// is only read, and the output has the same length and order.
std::vector<ApplicationSetNestedGenerator> ToNested(const ApplicationSetTerminalGenerators& in) {
  std::vector<ApplicationSetNestedGenerator> out;
  out.reserve(in.size());
  for (const auto& g : in) {
    // The matrix and merge members keep their default state, since a terminal generator has
    // neither; a converted combination thus can't contain a further one.
    ApplicationSetNestedGenerator n;
    // Copying member by member avoids the differing numbers of the two tables, for example 7 and
    // 10 for plugin. A member missing from this list would be dropped without an error.
    n.list = g.list;
    n.clusters = g.clusters;
    n.git = g.git;
    n.scm_provider = g.scm_provider;
    n.cluster_decision_resource = g.cluster_decision_resource;
    n.pull_request = g.pull_request;
    n.plugin = g.plugin;
    n.selector = g.selector;
    // Moving is fine because n is created anew in each round.
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// Fixes the template's type for callers elsewhere, since DecodeNested is local to this file. Empty
// input gives a success holding no generator.
errors::Result<std::optional<NestedMatrixGenerator>> ToNestedMatrixGenerator(
    const codec::RawJSON& raw) {
  return DecodeNested<NestedMatrixGenerator>(raw);
}

// The merge counterpart of ToNestedMatrixGenerator, with the same three outcomes.
errors::Result<std::optional<NestedMergeGenerator>> ToNestedMergeGenerator(
    const codec::RawJSON& raw) {
  return DecodeNested<NestedMergeGenerator>(raw);
}

// Lets code that handles top-level matrix generators process a nested one too. The template keeps
// its default, as the nested form has none.
MatrixGenerator ToMatrixGenerator(const NestedMatrixGenerator& nested) {
  MatrixGenerator out;
  out.generators = ToNested(nested.generators);
  return out;
}

// Like ToMatrixGenerator, it leaves the template at its default.
MergeGenerator ToMergeGenerator(const NestedMergeGenerator& nested) {
  MergeGenerator out;
  out.generators = ToNested(nested.generators);
  // The keys must be carried over, as they say which parameters match up the generators' results;
  // without them the converted generator would have nothing to merge on.
  out.merge_keys = nested.merge_keys;
  return out;
}

}  // namespace vuvedu::application::v1alpha1
