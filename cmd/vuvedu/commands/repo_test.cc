// The repository, credential-template, certificate and GnuPG key commands, run as a child
// process against a loopback API server that records what it receives.
#include "cmd/vuvedu/commands/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "pkg/apiclient/certificate/certificate.h"
#include "pkg/apiclient/gpgkey/gpgkey.h"
#include "pkg/apiclient/repocreds/repocreds.h"
#include "pkg/apiclient/repository/repository.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"
#include "util/tls/tls.h"

namespace vuvedu::commands {
namespace {

namespace reposvc = ::vuvedu::apiclient::repository;
namespace credsvc = ::vuvedu::apiclient::repocreds;
namespace certsvc = ::vuvedu::apiclient::certificate;
namespace gpgsvc = ::vuvedu::apiclient::gpgkey;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test drives the command-line program with Run and checks its exit status and printed text,
// then looks at what the fake server was asked. SetUp registers one handler per remote call before
// the server starts; most handlers append the request to a vector under mu_ and answer with a
// fixed or echoed reply. Runs finish one after another, so the index in a recording follows the
// order of the runs. Because handlers take mu_ on the server side, a test must release it before
// calling Run again, or the child would wait for a reply that cannot come.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto& r = harness_.registry();
    r.Unary(reposvc::kValidateAccess,
            [this](grpc::ServerCall&,
                   const reposvc::RepoAccessQuery& q) -> errors::Result<reposvc::RepoResponse> {
              std::lock_guard lock(mu_);
              // The query is stored before the refusal is decided, so a refused repository still
              // counts in access_ but never reaches repo_creates_.
              access_.push_back(q);
              if (q.repo.find("unreachable") != std::string::npos) {
                return std::unexpected(
                    errors::Error(errors::Code::kFailedPrecondition, "unable to reach repository"));
              }
              return reposvc::RepoResponse{};
            });
    r.Unary(reposvc::kCreateRepository,
            [this](grpc::ServerCall&,
                   const reposvc::RepoCreateRequest& q) -> errors::Result<v1alpha1::Repository> {
              std::lock_guard lock(mu_);
              repo_creates_.push_back(q);
              // Echoes the stored repository back, which requires the request to carry one, since
              // q.repo is dereferenced unchecked.
              return *q.repo;
            });
    r.Unary(reposvc::kListRepositories,
            [this](grpc::ServerCall&,
                   const reposvc::RepoQuery& q) -> errors::Result<v1alpha1::RepositoryList> {
              std::lock_guard lock(mu_);
              repo_queries_.push_back(q);
              // Returns whatever the test placed in repos_ beforehand; the list is empty unless a
              // test fills it.
              return repos_;
            });
    r.Unary(reposvc::kGet,
            [this](grpc::ServerCall&,
                   const reposvc::RepoQuery& q) -> errors::Result<v1alpha1::Repository> {
              std::lock_guard lock(mu_);
              repo_queries_.push_back(q);
              // Answers with the first entry whatever URL was asked for. at(0) throws on an empty
              // list, so a test must fill repos_ before it runs `repo get`.
              return repos_.items.at(0);
            });
    r.Unary(reposvc::kDeleteRepository,
            [this](grpc::ServerCall&,
                   const reposvc::RepoQuery& q) -> errors::Result<reposvc::RepoResponse> {
              std::lock_guard lock(mu_);
              repo_deletes_.push_back(q);
              return reposvc::RepoResponse{};
            });
    r.Unary(
        credsvc::kCreateRepositoryCredentials,
        [this](grpc::ServerCall&,
               const credsvc::RepoCredsCreateRequest& q) -> errors::Result<v1alpha1::RepoCreds> {
          std::lock_guard lock(mu_);
          creds_creates_.push_back(q);
          return *q.creds;
        });
    // Touches no fixture state, so it needs no lock, and it leaves no record of having been
    // called. One entry has only a username and the other only an SSH key, so the printed table
    // shows both forms of each of those columns.
    r.Unary(credsvc::kListRepositoryCredentials,
            [](grpc::ServerCall&,
               const credsvc::RepoCredsQuery&) -> errors::Result<v1alpha1::RepoCredsList> {
              v1alpha1::RepoCredsList list;
              list.items.push_back({.url = "https://a/", .username = "u"});
              list.items.push_back({.url = "git@b:", .ssh_private_key = "k"});
              return list;
            });
    r.Unary(credsvc::kDeleteRepositoryCredentials,
            [this](grpc::ServerCall&, const credsvc::RepoCredsDeleteRequest& q)
                -> errors::Result<credsvc::RepoCredsResponse> {
              std::lock_guard lock(mu_);
              // Only the URL is kept, which lets the test compare the whole vector with the list
              // of confirmed removals.
              creds_deletes_.push_back(q.url);
              return credsvc::RepoCredsResponse{};
            });
    r.Unary(certsvc::kCreateCertificate,
            [this](grpc::ServerCall&, const certsvc::RepositoryCertificateCreateRequest& q)
                -> errors::Result<v1alpha1::RepositoryCertificateList> {
              std::lock_guard lock(mu_);
              cert_creates_.push_back(q);
              return *q.certificates;
            });
    r.Unary(certsvc::kListCertificates,
            [this](grpc::ServerCall&, const certsvc::RepositoryCertificateQuery& q)
                -> errors::Result<v1alpha1::RepositoryCertificateList> {
              std::lock_guard lock(mu_);
              cert_queries_.push_back(q);
              v1alpha1::RepositoryCertificateList list;
              // The servers are returned as b, a, c on purpose of no order the command prints:
              // sorting by host name gives a, b, c and sorting by type puts c first, so both
              // differ from the reply.
              list.items.push_back({.server_name = "b",
                                    .cert_type = "ssh",
                                    .cert_sub_type = "ssh-ed25519",
                                    .cert_info = "SHA256:x"});
              list.items.push_back({.server_name = "a",
                                    .cert_type = "ssh",
                                    .cert_sub_type = "ssh-rsa",
                                    .cert_info = "SHA256:y"});
              list.items.push_back({.server_name = "c", .cert_type = "https", .cert_info = "CN=c"});
              return list;
            });
    r.Unary(certsvc::kDeleteCertificate,
            [this](grpc::ServerCall&, const certsvc::RepositoryCertificateQuery& q)
                -> errors::Result<v1alpha1::RepositoryCertificateList> {
              std::lock_guard lock(mu_);
              // Deletions share cert_queries_ with listings, so tests tell them apart by position.
              // The empty reply means that nothing matched, which is what the command reports to
              // the user.
              cert_queries_.push_back(q);
              return v1alpha1::RepositoryCertificateList{};
            });
    r.Unary(gpgsvc::kGet,
            [](grpc::ServerCall&,
               const gpgsvc::GnuPGPublicKeyQuery& q) -> errors::Result<v1alpha1::GnuPGPublicKey> {
              // Echoes the requested key ID and fills in fixed text for the rest, so the printed
              // ID proves that the argument travelled to the server and back.
              return v1alpha1::GnuPGPublicKey{.key_id = q.key_id,
                                              .fingerprint = "FP",
                                              .owner = "Dev <dev@example.com>",
                                              .trust = "ultimate",
                                              .sub_type = "rsa4096",
                                              .key_data = "KEYDATA"};
            });
    r.Unary(gpgsvc::kList,
            [](grpc::ServerCall&,
               const gpgsvc::GnuPGPublicKeyQuery&) -> errors::Result<v1alpha1::GnuPGPublicKeyList> {
              return v1alpha1::GnuPGPublicKeyList{};
            });
    r.Unary(gpgsvc::kCreate,
            [this](grpc::ServerCall&, const gpgsvc::GnuPGPublicKeyCreateRequest& q)
                -> errors::Result<gpgsvc::GnuPGPublicKeyCreateResponse> {
              std::lock_guard lock(mu_);
              gpg_creates_.push_back(q);
              gpgsvc::GnuPGPublicKeyCreateResponse resp;
              // created is empty in a new response and has to be given a value before its items
              // can be resized.
              resp.created.emplace();
              // The uploaded text picks the reply: "TWO" yields two created keys and anything else
              // yields one. The items are default-constructed, as the command's message depends
              // only on how many there are.
              resp.created->items.resize(
                  q.publickey->key_data.find("TWO") != std::string::npos ? 2 : 1);
              // "OLD" adds one skipped key beside the one created, which gives the longer message
              // with both counts.
              if (q.publickey->key_data.find("OLD") != std::string::npos) resp.skipped = {"X"};
              return resp;
            });
    r.Unary(gpgsvc::kDelete,
            [this](grpc::ServerCall&, const gpgsvc::GnuPGPublicKeyQuery& q)
                -> errors::Result<gpgsvc::GnuPGPublicKeyResponse> {
              std::lock_guard lock(mu_);
              gpg_deletes_.push_back(q.key_id);
              return gpgsvc::GnuPGPublicKeyResponse{};
            });
    // Comes after every registration, and as an ASSERT it marks the test as failed and skips its
    // body when the server cannot start.
    ASSERT_TRUE(harness_.Start());
  }

  // Appends the server address and --plaintext after the caller's arguments, so positional
  // arguments keep their places. The input text answers prompts and also serves as the data for
  // commands that read a stream. The call returns once the child's status and output are known, so
  // requests can be checked right after it, but mu_ must be free while it runs.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {}, input);
  }

  // Writes the content under the program's home directory and returns the full path. The temporary
  // stream is destroyed at the end of its statement, which flushes and closes the file before a
  // child can open it. Binary mode keeps line endings as given, and reusing a name replaces the
  // earlier file.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = program_->home() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Adds up seven of the recordings. Repository list, get and delete requests and credential
  // deletions are not part of the sum, so an unchanged result speaks only for the other calls. It
  // takes mu_, which is not recursive, so a caller must not already hold it.
  size_t Requests() {
    std::lock_guard lock(mu_);
    return access_.size() + repo_creates_.size() + creds_creates_.size() + cert_creates_.size() +
           cert_queries_.size() + gpg_creates_.size() + gpg_deletes_.size();
  }

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  // Guards repos_ and the recording vectors, which handlers touch while serving and the test body
  // touches between runs.
  std::mutex mu_;
  // Unlike the vectors below, this is input: a test sets it and the handlers only read it.
  v1alpha1::RepositoryList repos_;
  std::vector<reposvc::RepoAccessQuery> access_;
  std::vector<reposvc::RepoCreateRequest> repo_creates_;
  // Holds both list and get requests, in order of arrival.
  std::vector<reposvc::RepoQuery> repo_queries_;
  std::vector<reposvc::RepoQuery> repo_deletes_;
  std::vector<credsvc::RepoCredsCreateRequest> creds_creates_;
  std::vector<std::string> creds_deletes_;
  std::vector<certsvc::RepositoryCertificateCreateRequest> cert_creates_;
  std::vector<certsvc::RepositoryCertificateQuery> cert_queries_;
  std::vector<gpgsvc::GnuPGPublicKeyCreateRequest> gpg_creates_;
  std::vector<std::string> gpg_deletes_;
};

// Runs that end before anything reaches the server, and those that end at the checks made after
// the connection (the bearer-token checks, in their order).
TEST_F(RepoTest, AddRefusals) {
  // The content is not a real key. The file only has to be readable, because these cases are
  // refused on the kind of URL or the combination of flags.
  const std::string key = WriteFile("id_rsa", "PRIVATE KEY");
  // The message is a fragment that must appear somewhere in the output, not the whole text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 20 marks a refused value or combination. Status 1 appears twice: for the key file that
  // cannot be read and for the missing URL, which prints the usage. The last three cases repeat
  // some of the rules through `repocreds add`, which has its own order of checks.
  const Case cases[] = {
      {{"repo", "add", "https://h/r", "--ssh-private-key-path", key},
       20,
       "--ssh-private-key-path is only supported for SSH repositories."},
      {{"repo", "add", "git@h:r", "--ssh-private-key-path", "/nonexistent/key"},
       1,
       "/nonexistent/key"},
      {{"repo", "add", "https://h/r", "--tls-client-cert-path", key},
       20,
       "--tls-client-cert-path and --tls-client-cert-key-path must be specified together"},
      {{"repo", "add", "https://h/r", "--tls-client-cert-key-path", key}, 20, "specified together"},
      {{"repo", "add", "git@h:r", "--tls-client-cert-path", key, "--tls-client-cert-key-path", key},
       20,
       "--tls-client-cert-path is only supported for HTTPS repositories"},
      {{"repo", "add", "http://h/r", "--github-app-private-key-path", key},
       20,
       "--github-app-private-key-path is only supported for HTTPS repositories"},
      {{"repo", "add", "git@h:r", "--gcp-service-account-key-path", key},
       20,
       "--gcp-service-account-key-path is only supported for HTTPS repositories"},
      {{"repo", "add", "https://h/r", "--type", "helm"},
       20,
       "Must specify --name for repos of type 'helm'"},
      {{"repo", "add"}, 1, "Usage:"},
      {{"repo", "add", "https://h/r", "--bearer-token", "s3cret-token", "--password",
        "s3cret-pass"},
       20,
       "only --bearer-token or --password is allowed, not both"},
      {{"repo", "add", "https://h/r", "--bearer-token", "s3cret-token", "--type", "helm", "--name",
        "n"},
       20,
       "--bearer-token is only supported for Git repositories"},
      {{"repo", "add", "ssh://git@h/r", "--bearer-token", "s3cret-token"},
       20,
       "--bearer-token is only supported for HTTPS repositories"},
      {{"repocreds", "add", "https://h/", "--bearer-token", "s3cret-token", "--type", "helm"},
       20,
       "--bearer-token is only supported for Git repositories"},
      {{"repocreds", "add", "https://h/", "--ssh-private-key-path", key},
       20,
       "--ssh-private-key-path is only supported for SSH repositories."},
      {{"repocreds", "add", "https://h/", "--tls-client-cert-key-path", key},
       20,
       "specified together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    // Both streams are joined, so a case passes whether its text goes to the error stream or, like
    // usage help, possibly to the other.
    EXPECT_THAT(run.err + run.out, HasSubstr(c.message));
    // The token and the password in the table share the prefix "s3cret", so this one check catches
    // either of them being echoed in an error.
    EXPECT_THAT(run.err + run.out, Not(HasSubstr("s3cret")));
  }
  // The sum includes access checks, so this also shows that a refused combination is not even
  // tried against the repository.
  EXPECT_EQ(Requests(), 0u) << "a request was sent";
}

// Four adds run in order: SSH, OCI, Helm and one that the server refuses. Three of them should
// therefore reach the create call while all four reach the access check.
TEST_F(RepoTest, AddSendsTheRepository) {
  const std::string key = WriteFile("id_rsa", "PRIVATE KEY");
  auto ssh = Run({"repo", "add", "git@h:org/r.git", "--ssh-private-key-path", key,
                  "--insecure-ignore-host-key", "--depth", "3", "--upsert", "--no-proxy", "x"});
  EXPECT_EQ(ssh.status, 0) << ssh.err;
  EXPECT_EQ(ssh.out, "Repository 'git@h:org/r.git' added\n");
  auto oci = Run({"repo", "add", "oci://h/r", "--type", "oci", "--insecure-oci-force-http"});
  EXPECT_EQ(oci.status, 0) << oci.err;
  // A username without a password makes the command ask for one, and the line of input answers it.
  // The password must reach the server without being shown in the output.
  auto helm = Run({"repo", "add", "https://h/c", "--type", "helm", "--name", "c",
                   "--insecure-oci-force-http", "--username", "u"},
                  "typed-password\n");
  EXPECT_EQ(helm.status, 0) << helm.err;
  EXPECT_THAT(helm.out, Not(HasSubstr("typed-password")));
  // The handler refuses this URL during the access check, so the command must stop there and not
  // go on to create the repository.
  auto refused = Run({"repo", "add", "https://h/unreachable"});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err, HasSubstr("unable to reach repository"));

  std::lock_guard lock(mu_);
  // The counts are asserted before indexing, since a missing request would otherwise make the
  // lookups below read past the end.
  ASSERT_EQ(repo_creates_.size(), 3u);
  ASSERT_EQ(access_.size(), 4u);
  const auto& first = *repo_creates_[0].repo;
  // The file's content is sent rather than its path, byte for byte as written above.
  EXPECT_EQ(first.ssh_private_key, "PRIVATE KEY");
  EXPECT_TRUE(first.insecure_ignore_host_key);
  EXPECT_EQ(first.depth, 3);
  EXPECT_EQ(first.no_proxy, "x");
  EXPECT_TRUE(repo_creates_[0].upsert);
  EXPECT_TRUE(access_[0].insecure);  // from IsInsecure
  EXPECT_EQ(access_[0].ssh_private_key, "PRIVATE KEY");
  // The flag was given to both the OCI and the Helm add, but it is carried only for type oci; the
  // Helm request has to arrive with it unset.
  EXPECT_TRUE(repo_creates_[1].repo->insecure_oci_force_http);
  EXPECT_FALSE(repo_creates_[2].repo->insecure_oci_force_http);
  EXPECT_EQ(repo_creates_[2].repo->password, "typed-password");
  // Index 2 is the Helm run. The typed password is already in the access check, so the prompt has
  // to come before that call and not just before the create.
  EXPECT_EQ(access_[2].password, "typed-password");
}

TEST_F(RepoTest, ListGetAndRemove) {
  {
    // The lock lives in its own block so that it is released before Run, whose requests need it.
    std::lock_guard lock(mu_);
    // The two entries differ in credentials: the first has its own username and prints "true",
    // while the second has inherited_creds set and prints "inherited".
    v1alpha1::Repository a{.repo = "https://a", .username = "u", .type = "git", .project = "p"};
    a.connection_state.status = "Successful";
    v1alpha1::Repository b{.repo = "https://b",
                           .insecure = true,
                           .type = "helm",
                           .name = "b",
                           .inherited_creds = true,
                           .enable_oci = true};
    repos_.items = {a, b};
  }
  // An empty format is accepted and gives the same table as the wide form.
  auto table = Run({"repo", "list", "-o", ""});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(
      table.out,
      "TYPE  NAME  REPO       INSECURE  OCI    LFS    CREDS      STATUS      MESSAGE  PROJECT\n"
      "git         https://a  false     false  false  true       Successful           p\n"
      "helm  b     https://b  true      true   false  inherited                       \n");
  // The value "hard" must set force_refresh on the request, while the plain listing before it
  // leaves the field false; both are checked below by index.
  EXPECT_EQ(Run({"repo", "list", "-o", "url", "--refresh", "hard"}).out, "https://a\nhttps://b\n");
  EXPECT_EQ(Run({"repo", "get", "https://a", "-o", "url", "--project", "p"}).out, "https://a\n");
  // Only "hard" is accepted, and the value is checked before the listing is requested.
  auto soft = Run({"repo", "list", "--refresh", "soft"});
  EXPECT_EQ(soft.status, 20);
  EXPECT_THAT(soft.err, HasSubstr("unknown refresh value: soft. Supported values: hard"));
  // Here the format is refused only after the reply has come, so this run still adds a query to
  // the recording.
  auto bad = Run({"repo", "get", "https://a", "-o", "table"});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err,
              HasSubstr("unknown output format: table. Supported formats: yaml|json|url|wide"));

  // The answers are consumed one per argument: "n" keeps A and "y" removes B. A refusal moves on
  // to the next name and leaves the exit status at 0.
  auto rm = Run({"repo", "rm", "A", "B", "--prompts-enabled", "--project", "p"}, "n\ny\n");
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_THAT(rm.out, HasSubstr("The command to delete 'A' was cancelled.\n"));
  EXPECT_THAT(rm.out, HasSubstr("Repository 'B' removed\n"));

  std::lock_guard lock(mu_);
  // The four are the two listings, the get in url format and the get whose format was refused.
  ASSERT_EQ(repo_queries_.size(), 4u);  // the refused refresh value asks nothing
  EXPECT_FALSE(repo_queries_[0].force_refresh);
  EXPECT_TRUE(repo_queries_[1].force_refresh);
  EXPECT_EQ(repo_queries_[2].app_project, "p");
  ASSERT_EQ(repo_deletes_.size(), 1u);
  EXPECT_EQ(repo_deletes_[0].repo, "B");
  EXPECT_EQ(repo_deletes_[0].app_project, "p");
}

TEST_F(RepoTest, CredentialTemplates) {
  const std::string key = WriteFile("id_rsa", "SSH KEY");
  // No --type is given, so the request checked below must carry the default, "git".
  auto added = Run({"repocreds", "add", "ssh://git@h/repos/", "--ssh-private-key-path", key,
                    "--proxy-url", "http://proxy"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Repository credentials for 'ssh://git@h/repos/' added\n");
  // The username without a password triggers the prompt, and "pw" is expected in the second
  // recorded request.
  auto prompted = Run({"repocreds", "add", "https://h/", "--username", "u"}, "pw\n");
  EXPECT_EQ(prompted.status, 0) << prompted.err;

  // An empty username prints as "-", and the last two columns tell only whether a key or
  // certificate is present, so the key itself stays out of the table.
  EXPECT_EQ(Run({"repocreds", "list"}).out,
            "URL PATTERN  USERNAME  SSH_CREDS  TLS_CREDS\n"
            "https://a/   u         false      false\n"
            "git@b:       -         true       false\n");
  EXPECT_EQ(Run({"repocreds", "list", "-o", "url"}).out, "https://a/\ngit@b:\n");
  // "table" is not a name for the default layout, so it is refused like any unknown word; the
  // accepted name is "wide".
  auto table = Run({"repocreds", "list", "-o", "table"});
  EXPECT_EQ(table.status, 20);
  EXPECT_THAT(table.err, HasSubstr("unknown output format: table"));
  auto rm = Run({"repocreds", "rm", "A", "B", "--prompts-enabled"}, "n\ny\n");
  EXPECT_THAT(rm.out, HasSubstr("The command to remove 'A' was cancelled.\n"));
  EXPECT_THAT(rm.out, HasSubstr("Repository credentials for 'B' removed\n"));

  std::lock_guard lock(mu_);
  ASSERT_EQ(creds_creates_.size(), 2u);
  EXPECT_EQ(creds_creates_[0].creds->ssh_private_key, "SSH KEY");
  EXPECT_EQ(creds_creates_[0].creds->proxy, "http://proxy");
  EXPECT_EQ(creds_creates_[0].creds->type, "git");
  EXPECT_EQ(creds_creates_[1].creds->password, "pw");
  // Comparing the whole vector shows both that B was deleted and that the declined A was never
  // sent.
  EXPECT_EQ(creds_deletes_, std::vector<std::string>{"B"});
}

// Returns the PEM text of a new certificate for the host, without its private key. The
// organization matters because the duplicate warning prints it. Different hosts give different
// certificates, which the count of unique ones relies on.
std::string TestCertificate(const std::string& host) {
  auto pair = tls::GenerateX509KeyPair(
      {.hosts = {host}, .organization = "Test Org", .ecdsa_curve = "P256"});
  EXPECT_TRUE(pair);
  return tls::EncodeX509KeyPairString(*pair).first;
}

// Puts a carriage return before each line feed, so "x\ny\n" becomes "x\r\ny\r\n". The input should
// use plain line feeds, as an existing carriage return is kept and would be doubled.
std::string WithCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(RepoTest, CertificateAddTLS) {
  const std::string a = TestCertificate("a.example.com");
  const std::string b = TestCertificate("b.example.com");
  // The stream holds stray text, certificate a, certificate b with CRLF endings, and a once more.
  // The stray line is ignored and the second a is reported and dropped, which leaves 2 unique
  // certificates and still a status of 0.
  auto dup = Run({"cert", "add-tls", "git.example.com"}, "junk\n" + a + WithCRLF(b) + a);
  EXPECT_EQ(dup.status, 0) << dup.err;
  EXPECT_THAT(dup.out, HasSubstr("WARNING: Duplicate certificate detected (SHA256 fingerprint "));
  EXPECT_THAT(dup.out, HasSubstr("Test Org'), skipping.\n"));
  EXPECT_THAT(dup.out, HasSubstr("Created/updated TLS certificate entry for repository server "
                                 "git.example.com with 2 unique PEM certificates\n"));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(cert_creates_.size(), 1u);
    const auto& item = cert_creates_[0].certificates->items.at(0);
    EXPECT_EQ(item.server_name, "git.example.com");
    EXPECT_EQ(item.cert_type, "https");
    // The unique certificates are joined with one more newline in the order they were read, and
    // the repeated a does not appear again.
    EXPECT_EQ(std::string(item.cert_data), a + "\n" + b);  // CRLF read as LF
  }

  const std::string file = WriteFile("certs.pem", "no certificates here\n");
  auto none = Run({"cert", "add-tls", "h", "--from", file});
  // Input without any certificate is not an error: the command says so and ends with status 0, yet
  // sends nothing.
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out,
              HasSubstr("Reading TLS certificate data in PEM format from '" + file + "'\n"));
  EXPECT_THAT(none.out, HasSubstr("No valid certificates have been detected in the stream.\n"));

  // Unlike stray text, a block with proper markers whose body is no certificate stops the run with
  // status 20.
  auto garbage = Run({"cert", "add-tls", "h"},
                     "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(garbage.status, 20);
  EXPECT_THAT(garbage.err, HasSubstr("could not parse X509 data from input"));

  // The block is opened but never closed: with its marker it has 129 lines, so the limit on lines
  // has to end the reading and not the parser.
  std::string long_block = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 128; ++i) long_block += "AAAA\n";
  auto too_long = Run({"cert", "add-tls", "h"}, long_block);
  EXPECT_EQ(too_long.status, 20);
  EXPECT_THAT(too_long.err,
              HasSubstr("maximum number of lines exceeded during certificate parsing"));
  std::string many;
  // All 257 copies are the same certificate, so the limit applies to the input as read and not to
  // what remains after duplicates are dropped.
  for (int i = 0; i < 257; ++i) many += a;
  auto too_many = Run({"cert", "add-tls", "h"}, many);
  EXPECT_EQ(too_many.status, 20);
  EXPECT_THAT(too_many.err, HasSubstr("limit exceeded"));
  EXPECT_EQ(Run({"cert", "add-tls"}).status, 1);

  std::lock_guard lock(mu_);
  // Still 1: only the first run sent anything, and no later one uploaded part of its input.
  EXPECT_EQ(cert_creates_.size(), 1u);
}

TEST_F(RepoTest, CertificateSSHListAndRemove) {
  // A real ed25519 public key in known_hosts form.
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  // The comment and the blank line are skipped. The remaining line names two hosts separated by a
  // comma and becomes two entries with the same key, which is why the message says 2.
  auto added = Run({"cert", "add-ssh", "--batch"},
                   "# comment\n\nhost-a,[host-b]:2222 ssh-ed25519 " + key + " comment\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("Successfully created 2 SSH known host entries\n"));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(cert_creates_.size(), 1u);
    const auto& items = cert_creates_[0].certificates->items;
    ASSERT_EQ(items.size(), 2u);
    // The host keeps its brackets and port, since that is how known_hosts names a server on
    // another port.
    EXPECT_EQ(items[1].server_name, "[host-b]:2222");
    EXPECT_EQ(items[1].cert_sub_type, "ssh-ed25519");
    // The key type goes into its own field, so the data holds only the base64 key and the trailing
    // comment.
    EXPECT_EQ(std::string(items[1].cert_data), key + " comment");
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  // Not every stop is an error: a pattern that matches nothing and a declined prompt both end with
  // 0. A wrong --cert-type ends with 1, and the other refusals end with 20.
  const Case cases[] = {
      {{"cert", "add-ssh"},
       "",
       20,
       "you need to specify --batch or specify --help for usage instructions"},
      {{"cert", "add-ssh", "--batch"},
       "# only a comment\n",
       20,
       "No valid SSH known hosts data found."},
      {{"cert", "add-ssh", "--batch"}, "h ssh-ed25519 !!notbase64\n", 20, "base64"},
      {{"cert", "list", "--cert-type", "tls"}, "", 1, "cert-type must be either ssh or https\n"},
      {{"cert", "list", "-o", "url"}, "", 20, "unknown output format: url"},
      {{"cert", "rm", "*"}, "", 20, "A single wildcard is not allowed as REPOSERVER name."},
      {{"cert", "rm", "*.example.com", "ignored", "--cert-type", "https"},
       "",
       0,
       "No certificates were removed (none matched the given pattern)\n"},
      {{"cert", "rm", "h", "--prompts-enabled"},
       "n\n",
       0,
       "The command to remove all certificates for 'h' was cancelled.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = Run(c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out + run.err, HasSubstr(c.message));
  }
  // The https entry comes first, and b stays ahead of a, so equal types are not reordered by host
  // name.
  EXPECT_EQ(Run({"cert", "list", "--sort", "type"}).out,
            "HOSTNAME  TYPE   SUBTYPE      INFO\n"
            "c         https               CN=c\n"
            "b         ssh    ssh-ed25519  SHA256:x\n"
            "a         ssh    ssh-rsa      SHA256:y\n");
  // Without --sort the rows go by host name; the fragment pins a as the first row after the
  // header, although the server listed b first.
  EXPECT_THAT(Run({"cert", "list"}).out, HasSubstr("INFO\na  "));

  std::lock_guard lock(mu_);
  // The bad base64 and the comment-only input must not have reached the server, so the single
  // create is the one from the start of the test.
  EXPECT_EQ(cert_creates_.size(), 1u);
  ASSERT_EQ(cert_queries_.size(), 4u);  // the rm that ran and the three lists that connected
  // Index 0 is the listing refused for its format after the reply, so the removal is index 1. Its
  // second argument, "ignored", appears in no query, as only the first one is used as the pattern.
  EXPECT_EQ(cert_queries_[1].host_name_pattern, "*.example.com");
  EXPECT_EQ(cert_queries_[1].cert_type, "https");
}

TEST_F(RepoTest, GnuPGKeys) {
  auto get = Run({"gpg", "get", "ABCD", "-o", "wide"});
  EXPECT_EQ(get.status, 0) << get.err;
  // The subtype arrives as "rsa4096" and is printed in upper case. The key data comes last,
  // because it runs to the end of the output.
  EXPECT_EQ(get.out,
            "Key ID:          ABCD\n"
            "Key fingerprint: FP\n"
            "Key subtype:     RSA4096\n"
            "Key owner:       Dev <dev@example.com>\n"
            "Key data follows until EOF:\nKEYDATA\n");
  // The handler returns a list without items, which must print as an empty list and not as
  // nothing.
  EXPECT_EQ(Run({"gpg", "list", "-o", "yaml"}).out, "[]\n");
  // The file's text is passed on as it is, and that text makes the fake server report two created
  // keys.
  EXPECT_EQ(Run({"gpg", "add", "-f", WriteFile("two.asc", "TWO")}).out,
            "Created 2 key(s) from input file.\n");
  EXPECT_EQ(Run({"gpg", "add", "--from", WriteFile("old.asc", "OLD")}).out,
            "Created 1 key(s) from input file, and 1 key(s) were skipped because they exist "
            "already.\n");
  EXPECT_EQ(Run({"gpg", "rm", "ABCD"}).out, "Deleted key with key ID ABCD\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The two adds and one removal above are already in the sum, so the refusals below are measured
  // against this value and not against zero.
  const size_t before = Requests();
  const Case cases[] = {
      {{"gpg", "get"}, 20, "Missing KEYID argument"},
      {{"gpg", "rm", "a", "b"}, 20, "Missing KEYID argument"},
      {{"gpg", "add"}, 20, "--from is mandatory"},
      {{"gpg", "add", "-f", "/nonexistent/key.asc"}, 20, "/nonexistent/key.asc"},
      {{"gpg", "list", "-o", "name"}, 20, "unknown output format: name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    // Only the error stream is searched here, so the refusal has to appear there.
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // Must come before the lock below, because Requests takes the same mutex. Key listings are not
  // recorded, so this speaks for the add and rm cases.
  EXPECT_EQ(Requests(), before);
  std::lock_guard lock(mu_);
  ASSERT_EQ(gpg_creates_.size(), 2u);
  EXPECT_EQ(gpg_creates_[0].publickey->key_data, "TWO");
  // Neither add passed an upsert flag, so the field has to stay off unless asked for.
  EXPECT_FALSE(gpg_creates_[0].upsert);
}

}  // namespace
}  // namespace vuvedu::commands
