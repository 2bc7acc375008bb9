// The clone URLs each provider reports, followed by git itself: the hosting-service fakes point
// them at real Git servers (git daemon, git http-backend over TLS, sshd), and `git ls-remote`
// must show the branch head the provider reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "applicationset/services/scm_provider/fake_hosts.h"
#include "test/gitserver/gitserver.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace scm = ::vuvedu::platform::scm;
using fakescm::Host;

// One bare repository with one branch is served over the git protocol and HTTPS, and over SSH
// where sshd exists. Each fake reports that repository's branch and commit, so a record can be
// compared with what git reads from the URL in the same record.
TEST(CloneURLs, GitReachesWhatEveryProviderReports) {
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  auto repo = testgit::MakeBareRepo((*dir)->path());
  ASSERT_TRUE(repo) << repo.error().message();
  auto daemon = testgit::Daemon::Start((*dir)->path());
  ASSERT_TRUE(daemon) << daemon.error().message();
  auto https = testgit::HTTPSServer::Start((*dir)->path(), {});
  ASSERT_TRUE(https) << https.error().message();
  const std::string git_ca = (*dir)->path() + "/git-ca.pem";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before git opens it. A named stream would still hold the certificate in its buffer while
  // ls-remote runs.
  std::ofstream(git_ca) << (*https)->cert_pem();
  std::vector<std::string> env = {"GIT_SSL_CAINFO=" + git_ca};

  // One SSH session costs seconds here: only GitLab's SSH URL goes to sshd.
  std::unique_ptr<testgit::SSHServer> sshd;
  // Without sshd the GitLab "ssh" case still runs, but against the git daemon's URL.
  std::string ssh_url = (*daemon)->URL("repo.git");
  if (testgit::HaveSSHD()) {
    auto started = testgit::SSHServer::Start((*dir)->path());
    ASSERT_TRUE(started) << started.error().message();
    // The server is moved to the pointer declared outside this block, because the git calls in the
    // loop below still need it.
    sshd = std::move(*started);
    ssh_url = sshd->URL(repo->path);
    const std::string key = (*dir)->path() + "/id";
    std::ofstream(key) << sshd->user_key();
    // ssh refuses a private key that other users can read. Replacing the permissions leaves mode
    // 0600 whatever the umask gave the new file.
    std::filesystem::permissions(
        key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    const std::string known = (*dir)->path() + "/known_hosts";
    std::ofstream(known) << sshd->KnownHostsLine();
    // Strict checking against a known_hosts file of its own keeps ssh from prompting and from
    // using the user's file. IdentitiesOnly limits it to the configured key, so keys held by an
    // agent are not tried first.
    env.push_back("GIT_SSH_COMMAND=ssh -i " + key +
                  " -o IdentitiesOnly=yes -o UserKnownHostsFile=" + known +
                  " -o StrictHostKeyChecking=yes");
  }

  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  // The owner must be the one ProviderForFake asks for: "proj" for Azure DevOps and "team" for the
  // other hosts.
  auto data_for = [&](Host host) {
    fakescm::Data data;
    data.repos.push_back({.org = host == Host::kAzureDevOps ? "proj" : "team",
                          .name = "app",
                          .id = 1,
                          .uuid = "00000000-0000-0000-0000-000000000001",
                          .default_branch = repo->branch,
                          .branches = {{repo->branch, repo->commit}},
                          .ssh_url = host == Host::kGitLab ? ssh_url : (*daemon)->URL("repo.git"),
                          .http_url = (*https)->URL("repo.git")});
    return data;
  };
  struct Case {
    Host host;
    std::vector<std::string> protocols;
  } cases[] = {{Host::kGitLab, {"ssh", "https"}},
               {Host::kGitea, {"ssh", "https"}},
               {Host::kBitbucketServer, {"", "https"}},
               {Host::kBitbucketCloud, {"", "https"}},
               {Host::kAzureDevOps, {"ssh"}}};
  for (const auto& c : cases) {
    fakescm::Fake fake(*ca, c.host, data_for(c.host));
    ASSERT_TRUE(fake.Start());
    // ProviderForFake passes no address for Bitbucket Cloud, so this override must be in place
    // before the provider is built. It is set for the other hosts too, which get the fake's
    // address as an argument, and ends with the iteration.
    scm::ScopedEndpointOverride cloud(scm::Service::kBitbucketCloud, fake.api_url());
    SCMProviderServicePtr provider = ProviderForFake(c.host, fake, *ca);
    for (const auto& protocol : c.protocols) {
      auto repos = provider->ListRepos({}, protocol);
      ASSERT_TRUE(repos) << repos.error().message();
      // The size is asserted before element 0 is read, so an empty listing stops the test instead
      // of reading past the end.
      ASSERT_EQ(repos->size(), 1u);
      auto branches = provider->GetBranches({}, (*repos)[0]);
      ASSERT_TRUE(branches) << branches.error().message();
      ASSERT_EQ(branches->size(), 1u);
      const Repository& b = (*branches)[0];
      auto refs = testgit::Git((*dir)->path(), {"ls-remote", b.url}, env);
      ASSERT_TRUE(refs) << b.url << ": " << refs.error().message();
      // ls-remote prints the hash, a tab and the full ref name on each line. A search is used, not
      // a comparison, because the output may also hold other lines, such as the one for HEAD.
      EXPECT_NE(refs->find(b.sha + "\trefs/heads/" + b.branch), std::string::npos) << b.url << ":\n"
                                                                                   << *refs;
    }
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
