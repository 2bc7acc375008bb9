/*
 * Checks which kind of Git credentials a repository record yields, how credentials are filled in
 * from other records, what sanitising and logging leave out, how CA paths are looked up, and
 * whether records survive encoding and decoding. Records are built in memory with designated
 * initialisers, so a field that is not named keeps its default. Only the CA path test reaches
 * outside the process's memory: it makes a temporary directory, points an environment variable at
 * it, and undoes both at the end.
 */
#include "pkg/apis/application/v1alpha1/repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vuvedu::application::v1alpha1 {
namespace {

// Gives null when the object is not a `T`, and also when `creds` itself is empty. The result is
// borrowed, so the caller must keep the shared pointer alive while using it.
template <typename T>
const T* As(const std::shared_ptr<const git::Creds>& creds) {
  return dynamic_cast<const T*>(creds.get());
}

TEST(RepositoryTest, GitCredentialChoice) {
  auto store = std::make_shared<git::NoopCredsStore>();
  struct Case {
    std::string name;
    Repository repo;
    std::string want;  // kind
  };
  // Several rows set two fields to pin down precedence. In "GitHub App without id falls through"
  // the app id stays 0, so the private key is passed over and the Google key decides.
  const Case cases[] = {
      {"nothing", {.repo = "https://h/r"}, "none"},
      {"user name alone", {.repo = "https://h/r", .username = "u"}, "none"},
      {"user and SSH key", {.repo = "git@h:r", .username = "u", .ssh_private_key = "k"}, "ssh"},
      {"password beats SSH key",
       {.repo = "https://h/r", .password = "p", .ssh_private_key = "k"},
       "https"},
      {"bearer token", {.repo = "https://h/r", .bearer_token = "t"}, "https"},
      {"GitHub App without id falls through",
       {.repo = "https://h/r", .github_app_private_key = "k", .gcp_service_account_key = "{}"},
       "google"},
      {"GitHub App",
       {.repo = "https://h/r", .github_app_private_key = "k", .github_app_id = 7},
       "github-app"},
      {"workload identity", {.repo = "https://h/r", .use_azure_workload_identity = true}, "azure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = c.repo.GetGitCreds(store);
    // The first cast that succeeds names the kind. A null pointer or an unlisted type ends as "?",
    // which no row expects, so it fails the check.
    std::string kind = As<git::HTTPSCreds>(creds)                   ? "https"
                       : As<git::SSHCreds>(creds)                   ? "ssh"
                       : As<git::GitHubAppCreds>(creds)             ? "github-app"
                       : As<git::GoogleCloudCreds>(creds)           ? "google"
                       : As<git::AzureWorkloadIdentityCreds>(creds) ? "azure"
                       : As<git::NopCreds>(creds)                   ? "none"
                                                                    : "?";
    EXPECT_EQ(kind, c.want);
  }

  // Only the older host-key flag is set, yet the HTTPS credentials must come out insecure.
  Repository insecure{.repo = "https://h/r",
                      .username = "u",
                      .password = "p",
                      .insecure_ignore_host_key = true,
                      .force_http_basic_auth = true};
  auto creds = insecure.GetGitCreds(store);
  auto https = As<git::HTTPSCreds>(creds);
  // Stops the test here on the wrong kind, before the null pointer is dereferenced below.
  ASSERT_NE(https, nullptr);
  EXPECT_TRUE(https->insecure);
  EXPECT_TRUE(https->force_basic_auth);
  EXPECT_EQ(https->username, "u");
}

TEST(RepositoryTest, CopyAndSanitize) {
  // `enable_oci` starts true so that the template's false shows up as an overwrite.
  Repository repo{.repo = "https://h/r", .username = "mine", .enable_oci = true};
  RepoCreds creds{.url = "https://h",
                  .username = "theirs",
                  .password = "secret",
                  .github_app_id = 3,
                  .enable_oci = false,
                  .type = "helm",
                  .proxy = "http://p"};
  // A field counts as empty at its default: the id goes from 0 to 3 and the password becomes
  // "secret", while "mine" is already set and stays.
  repo.CopyCredentialsFrom(&creds);
  EXPECT_EQ(repo.username, "mine");
  EXPECT_EQ(repo.password, "secret");
  EXPECT_EQ(repo.github_app_id, 3);
  EXPECT_EQ(repo.type, "helm");
  EXPECT_EQ(repo.proxy, "http://p");
  EXPECT_FALSE(repo.enable_oci);  // always taken from the template
  repo.CopyCredentialsFrom(nullptr);

  Repository other{.repo = "x",
                   .password = "ignored",
                   .type = "oci",
                   .enable_oci = true,
                   .proxy = "http://other",
                   .force_http_basic_auth = true};
  // The password is already filled, so "ignored" must not replace it, but the basic-auth flag is
  // taken over although it was false.
  repo.CopyCredentialsFromRepo(&other);
  EXPECT_EQ(repo.password, "secret");
  EXPECT_EQ(repo.proxy, "http://p");
  EXPECT_FALSE(repo.enable_oci);
  EXPECT_TRUE(repo.force_http_basic_auth);

  Repository host_key_only{
      .repo = "git@h:r", .password = "p", .insecure_ignore_host_key = true, .project = "proj"};
  Repository clean = host_key_only.Sanitized();
  EXPECT_TRUE(clean.insecure);
  EXPECT_FALSE(clean.insecure_ignore_host_key);
  EXPECT_TRUE(clean.password.empty());
  EXPECT_EQ(clean.project, "proj");
  // Whether there were credentials survives their removal, and a second sanitising.
  EXPECT_FALSE(clean.HasCredentials());
  EXPECT_TRUE(clean.has_credentials);
  // The credential fields are already empty on this second pass, so the flag has to be carried
  // over rather than worked out again from them.
  EXPECT_TRUE(clean.Sanitized().has_credentials);
  EXPECT_FALSE(Repository{.repo = "https://h/r"}.Sanitized().has_credentials);

  // The quotes in the URL check that logged values are escaped.
  Repository logged{.repo = "https://h/\"r\"", .password = "hunter2", .name = "n"};
  EXPECT_EQ(logged.StringForLogging(),
            R"(&Repository{Repo: "https://h/\"r\"", Type: "", Name: "n", Project: ""})");
  EXPECT_EQ(StringForLogging(nullptr), "");
  // Nor the password written into the URL.
  EXPECT_EQ((Repository{.repo = "https://u:hunter2@h/r"}).StringForLogging(),
            R"(&Repository{Repo: "https://u:xxxxx@h/r", Type: "", Name: "", Project: ""})");
  EXPECT_EQ(Repository{}.Normalize().type, "git");
  EXPECT_TRUE(logged.HasCredentials());
  // Neither a client certificate key nor an app id counts as credentials by itself.
  Repository key_only{.tls_client_cert_key = "k", .github_app_id = 1};
  EXPECT_FALSE(key_only.HasCredentials());
  Repositories all = {logged, clean};
  EXPECT_EQ(Filter(all, [](const Repository& r) { return r.name == "n"; }).size(), 1u);
}

TEST(RepositoryTest, CAPath) {
  auto dir = std::filesystem::temp_directory_path() / "vuvedu-repository-test-tls";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "empty.example.com") << "no certificate here"; }
  // The variable belongs to the whole process, so it is unset before the test ends.
  setenv("VUVEDU_TLS_DATA_PATH", dir.c_str(), 1);
  EXPECT_EQ(GetCAPath("git@github.com:org/repo"), "");
  EXPECT_EQ(GetCAPath("https://nothing.example.com/repo"), "");
  EXPECT_EQ(GetCAPath("https://empty.example.com:8443/repo"), "");
  // As a file name, a host of `..` would mean the parent of the certificate directory; the result
  // must be empty.
  EXPECT_EQ(GetCAPath("https://../etc/repo"), "");
  unsetenv("VUVEDU_TLS_DATA_PATH");
  std::filesystem::remove_all(dir);
}

TEST(RepositoryTest, RoundTrips) {
  Repository repo{.repo = "https://h/r",
                  .username = "u",
                  .insecure = true,
                  .type = "helm",
                  .github_app_id = 12,
                  .depth = 1};
  repo.connection_state.status = "Successful";
  RepositoryList list{.items = {repo}};
  auto json = codec::FromJSON<RepositoryList>(codec::ToJSON(list));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, list);
  auto proto = codec::FromProto<RepositoryList>(codec::ToProto(list));
  ASSERT_TRUE(proto);
  EXPECT_EQ(*proto, list);
  // Fields at their defaults are left out of the JSON, except `repo`, which is written even when
  // empty.
  EXPECT_EQ(codec::ToJSON(Repository{}), R"({"repo":""})");

  // The data ends in a control byte, which a JSON string cannot hold unescaped.
  RepositoryCertificate cert{.server_name = "h",
                             .cert_type = "ssh",
                             .cert_sub_type = "ssh-rsa",
                             .cert_data = codec::Bytes("AAAA\x01"),
                             .cert_info = "SHA256:x"};
  auto cert_back = codec::FromJSON<RepositoryCertificate>(codec::ToJSON(cert));
  ASSERT_TRUE(cert_back);
  EXPECT_EQ(*cert_back, cert);

  RevisionMetadata meta{
      .author = "a", .tags = {"v1"}, .references = {{.commit = CommitMetadata{.sha = "abc"}}}};
  auto meta_back = codec::FromProto<RevisionMetadata>(codec::ToProto(meta));
  ASSERT_TRUE(meta_back);
  EXPECT_EQ(*meta_back, meta);
  // An unset time is written as an explicit null, not left out.
  EXPECT_NE(codec::ToJSON(meta).find(R"("date":null)"), std::string::npos);

  RefTarget target{.repo = repo, .target_revision = "main", .chart = "c"};
  // The JSON key is capitalised, unlike the member's name.
  EXPECT_NE(codec::ToJSON(target).find(R"("TargetRevision":"main")"), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
