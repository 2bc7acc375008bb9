// Repository, credential template, certificate and GnuPG key records, and the
// records that travel with manifest requests to the repository server.
//
// A `Repository` says how to reach one Git, Helm or OCI repository; a
// `RepoCreds` template holds credentials for every repository whose URL begins
// with its URL. The operations on a repository choose which credentials the
// Git, Helm and OCI tools get:
//
//   repo.CopyCredentialsFrom(&matching_template);
//   std::shared_ptr<const git::Creds> creds = repo.GetGitCreds(store);
//   log::Info(repo.StringForLogging());   // never shows a credential
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/codec/codec.h"
#include "util/git/creds.h"
#include "util/helm/creds.h"
#include "util/oci/creds.h"

namespace vuvedu::application::v1alpha1 {

struct RepoCreds;

struct Repository {
  std::string repo;  // URL
  std::string username;
  std::string password;
  std::string ssh_private_key;
  ConnectionState connection_state;
  bool insecure_ignore_host_key = false;  // older form of `insecure`, Git only
  bool insecure = false;
  bool enable_lfs = false;
  std::string tls_client_cert_data;
  std::string tls_client_cert_key;
  std::string type;  // "git" (also when empty), "helm" or "oci"
  std::string name;
  bool inherited_creds = false;
  bool enable_oci = false;
  std::string github_app_private_key;
  int64_t github_app_id = 0;
  int64_t github_app_installation_id = 0;
  std::string github_app_enterprise_base_url;
  std::string proxy;
  std::string project;
  std::string gcp_service_account_key;
  bool force_http_basic_auth = false;
  std::string no_proxy;
  bool use_azure_workload_identity = false;
  std::string bearer_token;
  bool insecure_oci_force_http = false;
  int64_t depth = 0;  // 0: full clone
  // Set only in the API form (`Sanitized`), which leaves the credentials out: whether the
  // record had any (HasCredentials), so that a listing can say so without showing them.
  bool has_credentials = false;

  // Any of the insecure flags.
  bool IsInsecure() const {
    return insecure_ignore_host_key || insecure || insecure_oci_force_http;
  }
  bool IsLFSEnabled() const { return enable_lfs; }
  // Whether the record carries credentials of its own.
  bool HasCredentials() const;

  // Fills empty credentials from a template (absent: nothing); the OCI,
  // plain-HTTP, basic-auth and workload-identity flags are always taken from
  // it.
  void CopyCredentialsFrom(const RepoCreds* source);
  // The same from another repository (not proxy, no-proxy, type or enableOCI).
  void CopyCredentialsFromRepo(const Repository* source);
  // Takes LFS, insecure flags, inheritedCreds and depth from `source` (absent:
  // nothing).
  void CopySettingsFrom(const Repository* source);

  // The Git credentials, by the first rule that applies: password or bearer
  // token (HTTPS), SSH key, GitHub App (key and non-zero app id), Google Cloud
  // key, Azure workload identity; otherwise no credentials.
  std::shared_ptr<const git::Creds> GetGitCreds(std::shared_ptr<git::CredsStore> store) const;
  std::shared_ptr<const helm::Creds> GetHelmCreds() const;
  oci::Creds GetOCICreds() const;

  // "&Repository{Repo: "...", Type: "...", Name: "...", Project: "..."}"; never
  // credentials, not even a password written into the URL (shown as http::RedactURL does).
  std::string StringForLogging() const;
  // A copy without secrets or connection state, its insecure flags folded into
  // `insecure`, `has_credentials` telling whether there were credentials.
  Repository Sanitized() const;
  // An empty type becomes "git".
  Repository& Normalize();

  bool operator==(const Repository&) const = default;
  static const codec::Table<Repository>& CodecTable();
};

// StringForLogging of an absent record: empty.
std::string StringForLogging(const Repository* repo);

using Repositories = std::vector<Repository>;

// The repositories for which `predicate` holds, in order.
Repositories Filter(const Repositories& repos,
                    const std::function<bool(const Repository&)>& predicate);

// The CA bundle path for the host of a repository URL: empty for SSH URLs, for
// URLs without a host and for hosts without a configured certificate (failures
// log a warning).
std::string GetCAPath(const std::string& repo_url);

struct RepositoryList {
  metav1::ListMeta metadata;
  Repositories items;

  bool operator==(const RepositoryList&) const = default;
  static const codec::Table<RepositoryList>& CodecTable();
};

// A credential template for every repository whose URL begins with `url`.
struct RepoCreds {
  std::string url;
  std::string username;
  std::string password;
  std::string ssh_private_key;
  std::string tls_client_cert_data;
  std::string tls_client_cert_key;
  std::string github_app_private_key;
  int64_t github_app_id = 0;
  int64_t github_app_installation_id = 0;
  std::string github_app_enterprise_base_url;
  bool enable_oci = false;
  std::string type;
  std::string gcp_service_account_key;
  std::string proxy;
  bool force_http_basic_auth = false;
  std::string no_proxy;
  bool use_azure_workload_identity = false;
  std::string bearer_token;
  bool insecure_oci_force_http = false;

  bool operator==(const RepoCreds&) const = default;
  static const codec::Table<RepoCreds>& CodecTable();
};

struct RepoCredsList {
  metav1::ListMeta metadata;
  std::vector<RepoCreds> items;

  bool operator==(const RepoCredsList&) const = default;
  static const codec::Table<RepoCredsList>& CodecTable();
};

// A trusted TLS certificate or SSH known-hosts key of a repository server.
struct RepositoryCertificate {
  std::string server_name;
  std::string cert_type;      // "https" or "ssh"
  std::string cert_sub_type;  // SSH key type, such as ssh-rsa
  codec::Bytes cert_data;
  std::string cert_info;  // fingerprint or common name

  bool operator==(const RepositoryCertificate&) const = default;
  static const codec::Table<RepositoryCertificate>& CodecTable();
};

struct RepositoryCertificateList {
  metav1::ListMeta metadata;
  std::vector<RepositoryCertificate> items;

  bool operator==(const RepositoryCertificateList&) const = default;
  static const codec::Table<RepositoryCertificateList>& CodecTable();
};

// A GnuPG public key against which commit signatures are verified.
struct GnuPGPublicKey {
  std::string key_id;
  std::string fingerprint;
  std::string owner;
  std::string trust;
  std::string sub_type;
  std::string key_data;

  bool operator==(const GnuPGPublicKey&) const = default;
  static const codec::Table<GnuPGPublicKey>& CodecTable();
};

struct GnuPGPublicKeyList {
  metav1::ListMeta metadata;
  std::vector<GnuPGPublicKey> items;

  bool operator==(const GnuPGPublicKeyList&) const = default;
  static const codec::Table<GnuPGPublicKeyList>& CodecTable();
};

// --- Records exchanged with the repository server
// --------------------------------------------

struct CommitMetadata {
  std::string author;
  std::string date;  // RFC 3339, or empty
  std::string subject;
  std::string body;
  std::string sha;
  std::string repo_url;  // not validated: check before using it in a link

  bool operator==(const CommitMetadata&) const = default;
  static const codec::Table<CommitMetadata>& CodecTable();
};

struct RevisionReference {
  std::optional<CommitMetadata> commit;

  bool operator==(const RevisionReference&) const = default;
  static const codec::Table<RevisionReference>& CodecTable();
};

struct RevisionMetadata {
  std::string author;
  codec::Time date;
  std::vector<std::string> tags;
  std::string message;
  std::string signature_info;
  std::vector<RevisionReference> references;

  bool operator==(const RevisionMetadata&) const = default;
  static const codec::Table<RevisionMetadata>& CodecTable();
};

struct ChartDetails {
  std::string description;
  std::string home;
  std::vector<std::string> maintainers;

  bool operator==(const ChartDetails&) const = default;
  static const codec::Table<ChartDetails>& CodecTable();
};

struct OCIMetadata {
  std::string created_at;
  std::string authors;
  std::string image_url;
  std::string docs_url;
  std::string source_url;
  std::string version;
  std::string description;

  bool operator==(const OCIMetadata&) const = default;
  static const codec::Table<OCIMetadata>& CodecTable();
};

struct RefTarget {
  Repository repo;
  std::string target_revision;
  std::string chart;

  bool operator==(const RefTarget&) const = default;
  static const codec::Table<RefTarget>& CodecTable();
};

// Reference name -> the target of a referenced source.
using RefTargetRevisionMapping = std::map<std::string, RefTarget>;

struct HelmOptions {
  std::vector<std::string> values_file_schemes;

  bool operator==(const HelmOptions&) const = default;
  static const codec::Table<HelmOptions>& CodecTable();
};

struct KustomizeVersion {
  std::string name;
  std::string path;
  std::string build_options;

  bool operator==(const KustomizeVersion&) const = default;
  static const codec::Table<KustomizeVersion>& CodecTable();
};

struct KustomizeOptions {
  std::string build_options;
  std::string binary_path;  // when set, used instead of `versions`
  std::vector<KustomizeVersion> versions;

  bool operator==(const KustomizeOptions&) const = default;
  static const codec::Table<KustomizeOptions>& CodecTable();
};

struct Command {
  std::vector<std::string> command;
  std::vector<std::string> args;

  bool operator==(const Command&) const = default;
  static const codec::Table<Command>& CodecTable();
};

struct ConfigManagementPlugin {
  std::string name;
  std::optional<Command> init;
  Command generate;
  bool lock_repo = false;

  bool operator==(const ConfigManagementPlugin&) const = default;
  static const codec::Table<ConfigManagementPlugin>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
