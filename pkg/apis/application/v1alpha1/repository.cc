/*
 * Maps repository records, credential templates and related metadata to JSON and protobuf, and
 * turns a repository's stored fields into credentials for Git, Helm and OCI clients. Each
 * CodecTable ties a key and a field number to a member. A repository typically gains missing
 * values through the Copy methods, after which GetGitCreds, GetHelmCreds or GetOCICreds picks what
 * the client needs; all three use GetCAPath to find the certificate bundle for the host. Sanitized
 * and StringForLogging produce reduced views that leave the secret fields out.
 */
#include "pkg/apis/application/v1alpha1/repository.h"

#include "util/cert/cert.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/log/log.h"
#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::application::v1alpha1 {

// --- Tables
// ------------------------------------------------------------------------------------

const codec::Table<Repository>& Repository::CodecTable() {
  using T = Repository;
  // Built on the first call and shared afterwards; the language guarantees that concurrent first
  // calls initialise it once. The numbers identify fields in protobuf data, so a number in use
  // must not be changed or given to another member, and a new member needs a row here to be
  // encoded.
  static const codec::Table<T> table(
      "Repository",
      {
          codec::Field("repo", 1, &T::repo).Always(),
          codec::Field("username", 2, &T::username),
          codec::Field("password", 3, &T::password),
          codec::Field("sshPrivateKey", 4, &T::ssh_private_key),
          codec::Field("connectionState", 5, &T::connection_state).OmitEmpty(),
          codec::Field("insecureIgnoreHostKey", 6, &T::insecure_ignore_host_key),
          codec::Field("insecure", 7, &T::insecure),
          codec::Field("enableLfs", 8, &T::enable_lfs),
          codec::Field("tlsClientCertData", 9, &T::tls_client_cert_data),
          codec::Field("tlsClientCertKey", 10, &T::tls_client_cert_key),
          codec::Field("type", 11, &T::type),
          codec::Field("name", 12, &T::name),
          codec::Field("inheritedCreds", 13, &T::inherited_creds),
          codec::Field("enableOCI", 14, &T::enable_oci),
          codec::Field("githubAppPrivateKey", 15, &T::github_app_private_key),
          codec::Field("githubAppID", 16, &T::github_app_id),
          codec::Field("githubAppInstallationID", 17, &T::github_app_installation_id),
          codec::Field("githubAppEnterpriseBaseUrl", 18, &T::github_app_enterprise_base_url),
          codec::Field("proxy", 19, &T::proxy),
          codec::Field("project", 20, &T::project),
          codec::Field("gcpServiceAccountKey", 21, &T::gcp_service_account_key),
          codec::Field("forceHttpBasicAuth", 22, &T::force_http_basic_auth),
          codec::Field("noProxy", 23, &T::no_proxy),
          codec::Field("useAzureWorkloadIdentity", 24, &T::use_azure_workload_identity),
          codec::Field("bearerToken", 25, &T::bearer_token),
          codec::Field("insecureOCIForceHttp", 26, &T::insecure_oci_force_http),
          codec::Field("depth", 27, &T::depth),
          codec::Field("hasCredentials", 28, &T::has_credentials),
      });
  return table;
}

const codec::Table<RepositoryList>& RepositoryList::CodecTable() {
  // The list types in this file share one shape, metadata as field 1 and items as field 2.
  static const codec::Table<RepositoryList> table(
      "RepositoryList", {
                            codec::Field("metadata", 1, &RepositoryList::metadata).OmitEmpty(),
                            codec::Field("items", 2, &RepositoryList::items).Always(),
                        });
  return table;
}

const codec::Table<RepoCreds>& RepoCreds::CodecTable() {
  using T = RepoCreds;
  // Numbers are not positions: they jump from 13 to 19 and from 20 to 23. They also differ from
  // Repository's table for the same key, for instance "type" is 12 here and 11 there, and
  // "forceHttpBasicAuth" is 20 here and 22 there. A row copied from one table to the other
  // therefore needs its number checked.
  static const codec::Table<T> table(
      "RepoCreds",
      {
          codec::Field("url", 1, &T::url).Always(),
          codec::Field("username", 2, &T::username),
          codec::Field("password", 3, &T::password),
          codec::Field("sshPrivateKey", 4, &T::ssh_private_key),
          codec::Field("tlsClientCertData", 5, &T::tls_client_cert_data),
          codec::Field("tlsClientCertKey", 6, &T::tls_client_cert_key),
          codec::Field("githubAppPrivateKey", 7, &T::github_app_private_key),
          codec::Field("githubAppID", 8, &T::github_app_id),
          codec::Field("githubAppInstallationID", 9, &T::github_app_installation_id),
          codec::Field("githubAppEnterpriseBaseUrl", 10, &T::github_app_enterprise_base_url),
          codec::Field("enableOCI", 11, &T::enable_oci),
          codec::Field("type", 12, &T::type),
          codec::Field("gcpServiceAccountKey", 13, &T::gcp_service_account_key),
          codec::Field("proxy", 19, &T::proxy),
          codec::Field("forceHttpBasicAuth", 20, &T::force_http_basic_auth),
          codec::Field("noProxy", 23, &T::no_proxy),
          codec::Field("useAzureWorkloadIdentity", 24, &T::use_azure_workload_identity),
          codec::Field("bearerToken", 25, &T::bearer_token),
          codec::Field("insecureOCIForceHttp", 26, &T::insecure_oci_force_http),
      });
  return table;
}

const codec::Table<RepoCredsList>& RepoCredsList::CodecTable() {
  static const codec::Table<RepoCredsList> table(
      "RepoCredsList", {
                           codec::Field("metadata", 1, &RepoCredsList::metadata).OmitEmpty(),
                           codec::Field("items", 2, &RepoCredsList::items).Always(),
                       });
  return table;
}

const codec::Table<RepositoryCertificate>& RepositoryCertificate::CodecTable() {
  using T = RepositoryCertificate;
  // The five rows are all marked Always, unlike the GnuPG key below, where only the key id is.
  static const codec::Table<T> table("RepositoryCertificate",
                                     {
                                         codec::Field("serverName", 1, &T::server_name).Always(),
                                         codec::Field("certType", 2, &T::cert_type).Always(),
                                         codec::Field("certSubType", 3, &T::cert_sub_type).Always(),
                                         codec::Field("certData", 4, &T::cert_data).Always(),
                                         codec::Field("certInfo", 5, &T::cert_info).Always(),
                                     });
  return table;
}

const codec::Table<RepositoryCertificateList>& RepositoryCertificateList::CodecTable() {
  using T = RepositoryCertificateList;
  static const codec::Table<T> table("RepositoryCertificateList",
                                     {
                                         codec::Field("metadata", 1, &T::metadata).OmitEmpty(),
                                         codec::Field("items", 2, &T::items).Always(),
                                     });
  return table;
}

const codec::Table<GnuPGPublicKey>& GnuPGPublicKey::CodecTable() {
  using T = GnuPGPublicKey;
  // Holds the key's own data next to its description, so a listing and an import can use the same
  // type.
  static const codec::Table<T> table("GnuPGPublicKey",
                                     {
                                         codec::Field("keyID", 1, &T::key_id).Always(),
                                         codec::Field("fingerprint", 2, &T::fingerprint),
                                         codec::Field("owner", 3, &T::owner),
                                         codec::Field("trust", 4, &T::trust),
                                         codec::Field("subType", 5, &T::sub_type),
                                         codec::Field("keyData", 6, &T::key_data),
                                     });
  return table;
}

const codec::Table<GnuPGPublicKeyList>& GnuPGPublicKeyList::CodecTable() {
  using T = GnuPGPublicKeyList;
  static const codec::Table<T> table("GnuPGPublicKeyList",
                                     {
                                         codec::Field("metadata", 1, &T::metadata).OmitEmpty(),
                                         codec::Field("items", 2, &T::items).Always(),
                                     });
  return table;
}

const codec::Table<CommitMetadata>& CommitMetadata::CodecTable() {
  using T = CommitMetadata;
  static const codec::Table<T> table("CommitMetadata", {
                                                           codec::Field("author", 1, &T::author),
                                                           codec::Field("date", 2, &T::date),
                                                           codec::Field("subject", 3, &T::subject),
                                                           codec::Field("body", 4, &T::body),
                                                           codec::Field("sha", 5, &T::sha),
                                                           codec::Field("repoUrl", 6, &T::repo_url),
                                                       });
  return table;
}

const codec::Table<RevisionReference>& RevisionReference::CodecTable() {
  static const codec::Table<RevisionReference> table(
      "RevisionReference", {codec::Field("commit", 1, &RevisionReference::commit)});
  return table;
}

const codec::Table<RevisionMetadata>& RevisionMetadata::CodecTable() {
  using T = RevisionMetadata;
  // Keys and numbers here are separate from those of CommitMetadata, even where both have an
  // author and a date; the two types can't be decoded as one another.
  static const codec::Table<T> table("RevisionMetadata",
                                     {
                                         codec::Field("author", 1, &T::author),
                                         codec::Field("date", 2, &T::date).Always(),
                                         codec::Field("tags", 3, &T::tags),
                                         codec::Field("message", 4, &T::message),
                                         codec::Field("signatureInfo", 5, &T::signature_info),
                                         codec::Field("references", 6, &T::references),
                                     });
  return table;
}

const codec::Table<ChartDetails>& ChartDetails::CodecTable() {
  using T = ChartDetails;
  static const codec::Table<T> table("ChartDetails",
                                     {
                                         codec::Field("description", 1, &T::description),
                                         codec::Field("home", 2, &T::home),
                                         codec::Field("maintainers", 3, &T::maintainers),
                                     });
  return table;
}

const codec::Table<OCIMetadata>& OCIMetadata::CodecTable() {
  using T = OCIMetadata;
  static const codec::Table<T> table("OCIMetadata",
                                     {
                                         codec::Field("createdAt", 1, &T::created_at),
                                         codec::Field("authors", 2, &T::authors),
                                         codec::Field("imageUrl", 3, &T::image_url),
                                         codec::Field("docsUrl", 4, &T::docs_url),
                                         codec::Field("sourceUrl", 5, &T::source_url),
                                         codec::Field("version", 6, &T::version),
                                         codec::Field("description", 7, &T::description),
                                     });
  return table;
}

// The next four travel in protobuf only; where they are written as JSON the
// keys are the field names.
const codec::Table<RefTarget>& RefTarget::CodecTable() {
  using T = RefTarget;
  // Keys are capitalised like the field names, in contrast to the tables above, and JSON keys are
  // case-sensitive for other readers. Keep the spelling when adding a row.
  static const codec::Table<T> table("RefTarget",
                                     {
                                         codec::Field("Repo", 1, &T::repo),
                                         codec::Field("TargetRevision", 2, &T::target_revision),
                                         codec::Field("Chart", 3, &T::chart),
                                     });
  return table;
}

const codec::Table<HelmOptions>& HelmOptions::CodecTable() {
  static const codec::Table<HelmOptions> table(
      "HelmOptions", {codec::Field("ValuesFileSchemes", 1, &HelmOptions::values_file_schemes)});
  return table;
}

const codec::Table<KustomizeVersion>& KustomizeVersion::CodecTable() {
  using T = KustomizeVersion;
  static const codec::Table<T> table("KustomizeVersion",
                                     {
                                         codec::Field("Name", 1, &T::name),
                                         codec::Field("Path", 2, &T::path),
                                         codec::Field("BuildOptions", 3, &T::build_options),
                                     });
  return table;
}

const codec::Table<KustomizeOptions>& KustomizeOptions::CodecTable() {
  using T = KustomizeOptions;
  static const codec::Table<T> table("KustomizeOptions",
                                     {
                                         codec::Field("BuildOptions", 1, &T::build_options),
                                         codec::Field("BinaryPath", 2, &T::binary_path),
                                         codec::Field("Versions", 3, &T::versions),
                                     });
  return table;
}

const codec::Table<Command>& Command::CodecTable() {
  // Lower-case keys resume with this table.
  static const codec::Table<Command> table("Command",
                                           {
                                               codec::Field("command", 1, &Command::command),
                                               codec::Field("args", 2, &Command::args),
                                           });
  return table;
}

const codec::Table<ConfigManagementPlugin>& ConfigManagementPlugin::CodecTable() {
  using T = ConfigManagementPlugin;
  // Only the name and the generate command carry the Always mark; init and lockRepo are optional
  // parts of a plugin.
  static const codec::Table<T> table("ConfigManagementPlugin",
                                     {
                                         codec::Field("name", 1, &T::name).Always(),
                                         codec::Field("init", 2, &T::init),
                                         codec::Field("generate", 3, &T::generate).Always(),
                                         codec::Field("lockRepo", 4, &T::lock_repo),
                                     });
  return table;
}

// --- Operations
// --------------------------------------------------------------------------------

namespace {

// Treats a value equal to a default-constructed T as empty, so "" and 0 both count as unset. A
// target id of 0 with a source id of 42 becomes 42, while a target of 7 stays 7. Both parameters
// deduce the same T, so fields of different types won't compile.
template <typename T>
void FillEmpty(T& target, const T& source) {
  if (target == T{}) target = source;
}

}  // namespace

// One filled field is enough, even a user name alone. Workload identity counts through its flag,
// since it keeps no secret in the record. Sanitized uses this answer to report that credentials
// exist without showing them.
bool Repository::HasCredentials() const {
  return !username.empty() || !password.empty() || !bearer_token.empty() ||
         !ssh_private_key.empty() || !tls_client_cert_data.empty() ||
         !github_app_private_key.empty() || use_azure_workload_identity;
}

namespace {

// The credentials that both a template and another repository lend where this record has none.
template <typename Source>
void FillEmptyCredentials(Repository& r, const Source& source) {
  // Each field is filled separately, so the result can combine both records: a target with user
  // name "u" and no password, given a source with "v" and "p", ends up with "u" and "p".
  FillEmpty(r.username, source.username);
  FillEmpty(r.password, source.password);
  FillEmpty(r.bearer_token, source.bearer_token);
  FillEmpty(r.ssh_private_key, source.ssh_private_key);
  FillEmpty(r.tls_client_cert_data, source.tls_client_cert_data);
  FillEmpty(r.tls_client_cert_key, source.tls_client_cert_key);
  FillEmpty(r.github_app_private_key, source.github_app_private_key);
  FillEmpty(r.github_app_id, source.github_app_id);
  FillEmpty(r.github_app_installation_id, source.github_app_installation_id);
  FillEmpty(r.github_app_enterprise_base_url, source.github_app_enterprise_base_url);
  FillEmpty(r.gcp_service_account_key, source.gcp_service_account_key);
  // Flags are assigned instead of filled, because a false can't be told from a flag that was never
  // set. Whatever the target held before is replaced by the source's value.
  r.insecure_oci_force_http = source.insecure_oci_force_http;
  r.force_http_basic_auth = source.force_http_basic_auth;
  r.use_azure_workload_identity = source.use_azure_workload_identity;
}

}  // namespace

// A template supplies more than secrets: proxy settings and the repository type are filled when
// empty, and enable_oci is taken over as it is. Call this before Normalize, which sets an empty
// type to "git" and so leaves no gap for the template's type. A null source leaves the record
// unchanged.
void Repository::CopyCredentialsFrom(const RepoCreds* source) {
  if (source == nullptr) return;
  FillEmptyCredentials(*this, *source);
  FillEmpty(proxy, source->proxy);
  FillEmpty(no_proxy, source->no_proxy);
  FillEmpty(type, source->type);
  enable_oci = source->enable_oci;
}

// Takes the shared credential fields only. Proxy, type and enable_oci stay as they are, unlike
// when copying from a template.
void Repository::CopyCredentialsFromRepo(const Repository* source) {
  if (source == nullptr) return;
  FillEmptyCredentials(*this, *source);
}

// Overwrites without looking at the current values, so a false or a depth of 0 in the source
// replaces what was set. No credentials are copied here; CopyCredentialsFromRepo does that part.
void Repository::CopySettingsFrom(const Repository* source) {
  if (source == nullptr) return;
  enable_lfs = source->enable_lfs;
  insecure_ignore_host_key = source->insecure_ignore_host_key;
  insecure = source->insecure;
  inherited_creds = source->inherited_creds;
  depth = source->depth;
}

// Chooses one kind of credentials by a fixed precedence: password or bearer token, SSH key, GitHub
// App, Google Cloud key, workload identity. A record with both a password and an SSH key therefore
// uses HTTPS. Every branch returns, so the store is moved from at most once.
std::shared_ptr<const git::Creds> Repository::GetGitCreds(
    std::shared_ptr<git::CredsStore> store) const {
  // A user name by itself doesn't select HTTPS credentials; the search goes on with the next kind.
  if (!password.empty() || !bearer_token.empty()) {
    return git::NewHTTPSCreds(username, password, bearer_token, tls_client_cert_data,
                              tls_client_cert_key, IsInsecure(), std::move(store),
                              force_http_basic_auth);
  }
  if (!ssh_private_key.empty()) {
    // GetCAPath gives an empty path when the repository URL is an SSH one, so a bundle is passed
    // only for an SSH key stored with some other URL.
    return git::NewSSHCreds(ssh_private_key, GetCAPath(repo), IsInsecure(), proxy);
  }
  // Key and app id are both required. With an id of 0, which means unset, the key is ignored and
  // the later kinds get their turn.
  if (!github_app_private_key.empty() && github_app_id != 0) {
    return git::NewGitHubAppCreds(github_app_id, github_app_installation_id, github_app_private_key,
                                  github_app_enterprise_base_url, tls_client_cert_data,
                                  tls_client_cert_key, IsInsecure(), proxy, no_proxy,
                                  std::move(store), repo);
  }
  if (!gcp_service_account_key.empty()) {
    return git::NewGoogleCloudCreds(gcp_service_account_key, std::move(store));
  }
  if (use_azure_workload_identity) {
    return git::NewAzureWorkloadIdentityCreds(std::move(store),
                                              workloadidentity::NewWorkloadIdentityTokenProvider());
  }
  // Gives callers an object that stands for "no credentials", so a repository without any needs no
  // null check for this case.
  return std::make_shared<git::NopCreds>();
}

// Workload identity comes first here, whereas for Git it comes last. A record with both a password
// and the flag set thus uses the password for Git and workload identity for Helm.
std::shared_ptr<const helm::Creds> Repository::GetHelmCreds() const {
  if (use_azure_workload_identity) {
    return helm::NewAzureWorkloadIdentityCreds(
        repo, GetCAPath(repo), tls_client_cert_data, tls_client_cert_key, insecure,
        workloadidentity::NewWorkloadIdentityTokenProvider());
  }
  // Filled even when the user name and password are empty; the CA path, client certificate and
  // verification setting still apply to a repository that needs no login.
  auto creds = std::make_shared<helm::HelmCreds>();
  creds->username = username;
  creds->password = password;
  creds->ca_path = GetCAPath(repo);
  creds->cert_data = tls_client_cert_data;
  creds->key_data = tls_client_cert_key;
  // Reads the insecure field directly, while the Git credentials ask IsInsecure().
  creds->insecure_skip_verify = insecure;
  return creds;
}

// Returns a plain value, with empty strings where the record has nothing. The designated
// initialisers must keep the order in which oci::Creds declares its members, or the code won't
// compile. Only this client is given the setting for plain HTTP.
oci::Creds Repository::GetOCICreds() const {
  return oci::Creds{
      .username = username,
      .password = password,
      .ca_path = GetCAPath(repo),
      .cert_data = tls_client_cert_data,
      .key_data = tls_client_cert_key,
      .insecure_skip_verify = insecure,
      .insecure_http_only = insecure_oci_force_http,
  };
}

// Limited to four identifying fields, so passwords, tokens and keys stay out of the logs. The URL
// goes through RedactURL because a repository URL can itself carry a user name and password.
// Quoting with %q keeps an empty field visible as "".
std::string Repository::StringForLogging() const {
  return gofmt::Sprintf("&Repository{Repo: %q, Type: %q, Name: %q, Project: %q}",
                        http::RedactURL(repo), type, name, project);
}

// Lets callers log a pointer without checking it first; null gives an empty string.
std::string StringForLogging(const Repository* repo) {
  return repo == nullptr ? std::string() : repo->StringForLogging();
}

// Starts from a blank record and copies chosen fields, instead of copying everything and clearing
// the secrets. A field added to Repository later is therefore withheld until someone lists it
// here. User name, password, tokens, private keys and client certificate data are not listed.
Repository Repository::Sanitized() const {
  Repository out;
  out.repo = repo;
  out.type = type;
  out.name = name;
  // Stores the answer of IsInsecure() rather than the raw field; insecure_ignore_host_key itself
  // isn't copied.
  out.insecure = IsInsecure();
  out.enable_lfs = enable_lfs;
  out.enable_oci = enable_oci;
  out.proxy = proxy;
  out.no_proxy = no_proxy;
  out.project = project;
  out.force_http_basic_auth = force_http_basic_auth;
  out.inherited_creds = inherited_creds;
  // The app and installation ids and the base URL only identify the GitHub App. Its private key is
  // left out, so these values can't authenticate by themselves.
  out.github_app_id = github_app_id;
  out.github_app_installation_id = github_app_installation_id;
  out.github_app_enterprise_base_url = github_app_enterprise_base_url;
  out.use_azure_workload_identity = use_azure_workload_identity;
  out.depth = depth;
  // Computed from this record, since the copy no longer holds the fields that HasCredentials
  // reads. Including the old flag keeps the answer stable: sanitizing an already sanitized record
  // finds no secrets, yet the flag stays true.
  out.has_credentials = has_credentials || HasCredentials();
  return out;
}

// Changes the record in place and returns it, so the call can be chained. A type that is already
// set is kept, which makes repeated calls harmless.
Repository& Repository::Normalize() {
  if (type.empty()) type = "git";
  return *this;
}

// Asks the predicate once for each repository and keeps the input order. The input isn't modified,
// and an empty input or a predicate that accepts nothing gives an empty list.
Repositories Filter(const Repositories& repos,
                    const std::function<bool(const Repository&)>& predicate) {
  Repositories out;
  for (const auto& repo : repos) {
    if (predicate(repo)) out.push_back(repo);
  }
  return out;
}

// An empty result means that no particular bundle applies. Failures end the same way, with a
// warning in the log, so building credentials goes on instead of stopping. SSH URLs return early
// without a warning, because SSH doesn't verify hosts through CA certificates.
std::string GetCAPath(const std::string& repo_url) {
  if (git::IsSSHURL(repo_url).is_ssh) return "";
  std::string url = repo_url.find("://") != std::string::npos ? repo_url : "protocol://" + repo_url;
  auto parsed = git::Hostname(url);
  if (!parsed) {
    log::Warnf("Could not parse repo URL '%s': %v", repo_url, parsed.error());
    return "";
  }
  // Parsing can succeed and still find no host; without this check the bundle lookup would run
  // with an empty name.
  if (parsed->empty()) {
    log::Warnf("Could not get hostname for repository '%s'", repo_url);
    return "";
  }
  // Looked up by host name alone, so repositories on the same host get the same bundle whatever
  // their paths.
  auto path = cert::GetCertBundlePathForRepository(*parsed);
  if (!path) {
    log::Warnf("Could not get cert bundle path for repository '%s': %v", repo_url, path.error());
    return "";
  }
  return *path;
}

}  // namespace vuvedu::application::v1alpha1
