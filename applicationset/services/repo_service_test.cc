// The repository file service against a repository server that answers from a real bare
// repository with `git`, and the Git generator over it.
#include "applicationset/services/repo_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "applicationset/generators/git.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "reposerver/apiclient/clientset.h"
#include "test/gitserver/gitserver.h"
#include "test/manifestpeers/peers.h"

namespace vuvedu::applicationset::services {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Gives each test a scratch directory with a fresh bare repository, a repository server over it
// and a client set connected to that server. The service under test is built in the tests
// themselves, since they differ in the submodule and globbing flags they pass.
class RepoServiceTest : public ::testing::Test {
 protected:
  // Builds the fixture in dependency order: the repository first, then the server started on its
  // path, then the client set, which needs the address of the running server. Each ASSERT leaves
  // SetUp at the first failure, so a later step does not run on a half-built fixture.
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = std::move(*dir);
    auto repo = testgit::MakeBareRepo(dir_->path());
    ASSERT_TRUE(repo) << repo.error().message();
    repo_ = *repo;
    // A second commit: nested folders, files at the root, a YAML list and JSON.
    Write("apps/web/config.json", R"({"name": "web", "replicas": 2})");
    Write("apps/api/config.json", R"({"name": "api", "nested": {"tier": "back"}})");
    Write("apps/api/v1/notes.txt", "v1\n");
    Write("clusters.yaml", "- name: a\n- name: b\n");
    Write("root.json", R"({"name": "root"})");
    const std::string work = dir_->path() + "/work";
    // Add, commit and push must run in this order. The files are written to the work tree, but the
    // server reads the bare repository at repo_.path, so without the push to main it would still
    // answer from the first commit.
    for (auto args : std::vector<std::vector<std::string>>{
             {"add", "."}, {"commit", "-q", "-m", "two"}, {"push", "-q", repo_.path, "main"}}) {
      auto out = testgit::Git(work, args, {});
      ASSERT_TRUE(out) << out.error().message();
    }
    auto head = testgit::Git(work, {"rev-parse", "HEAD"}, {});
    ASSERT_TRUE(head);
    // git ends its output with a newline, which has to go before head_ can serve as a revision in
    // a request.
    head_ = *head;
    while (!head_.empty() && head_.back() == '\n') head_.pop_back();
    server_ = std::make_unique<manifestpeers::RepoServer>(
        manifestpeers::RepoServerOptions{.git_dir = repo_.path});
    ASSERT_TRUE(server_->Start());
    clientset_ = reposerver::apiclient::NewRepoServerClientset(server_->Address(), 10,
                                                               {.disable_tls = true});
  }

  void Write(const std::string& path, const std::string& text) {
    const std::filesystem::path file = dir_->path() + "/work/" + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // The stored record of the repository, with credentials, for any project.
  RepositoryLookup Lookup() {
    // The lambda captures the fixture by pointer and notes each call as "url|project", so a
    // service made from it must not be used after the fixture is gone. The record echoes the asked
    // URL, which lets tests pass any URL, even "u", while the server still reads the one local
    // repository.
    return [this](const context::Context&, const std::string& url,
                  const std::string& project) -> errors::Result<v1alpha1::Repository> {
      looked_up_.push_back(url + "|" + project);
      return v1alpha1::Repository{.repo = url, .username = "git", .password = "s3cret"};
    };
  }

  // Members are destroyed in reverse order, so the client set and the server go before the scratch
  // directory that holds the repository they work on.
  std::unique_ptr<testgit::ScratchDir> dir_;
  testgit::Repo repo_;
  std::string head_;
  std::unique_ptr<manifestpeers::RepoServer> server_;
  std::shared_ptr<reposerver::apiclient::Clientset> clientset_;
  std::vector<std::string> looked_up_;
};

TEST_F(RepoServiceTest, DirectoriesAndFilesAtTheAskedRevision) {
  auto service = NewVuveDUServiceWithLookup(Lookup(), /*submodule_enabled=*/true, clientset_,
                                            /*new_file_globbing_enabled=*/true);
  const context::Context ctx = context::Background();
  auto dirs = service->GetDirectories(ctx, "https://git.example.com/apps.git", "main", "default",
                                      /*no_revision_cache=*/true, /*verify_commit=*/false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  // git stores no directories of their own, so each one here follows from a file below it:
  // "apps/api/v1" exists through notes.txt, and "apps" only as the parent of other folders.
  EXPECT_THAT(*dirs, UnorderedElementsAre("apps", "apps/api", "apps/api/v1", "apps/web"));
  // The first commit has no folders.
  auto first = service->GetDirectories(ctx, "https://git.example.com/apps.git", repo_.commit,
                                       "default", false, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->empty());

  auto files = service->GetFiles(ctx, "https://git.example.com/apps.git", head_, "",
                                 "apps/*/*.json", false, /*verify_commit=*/true);
  ASSERT_TRUE(files) << files.error().message();
  // The pattern wants exactly one folder between "apps" and the file, so it picks the config.json
  // of web and of api. root.json lies too high, and notes.txt has another extension.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(json::parse(files->at("apps/web/config.json"))["replicas"], 2);

  // The server's record shows what went over the wire. The flags differ between the calls, true
  // then false for the revision cache and the reverse for commit verification, so swapping the two
  // adjacent bool arguments would fail the checks below.
  const auto got = server_->Received();
  ASSERT_EQ(got.git_directories.size(), 2u);
  const auto& asked = got.git_directories[0];
  ASSERT_TRUE(asked.repo);
  EXPECT_EQ(asked.repo->repo, "https://git.example.com/apps.git");
  EXPECT_EQ(asked.repo->password, "s3cret");
  EXPECT_TRUE(asked.submodule_enabled);
  EXPECT_EQ(asked.revision, "main");
  EXPECT_TRUE(asked.no_revision_cache);
  EXPECT_FALSE(asked.verify_commit);
  ASSERT_EQ(got.git_files.size(), 1u);
  EXPECT_EQ(got.git_files[0].path, "apps/*/*.json");
  EXPECT_TRUE(got.git_files[0].new_git_file_globbing_enabled);
  EXPECT_TRUE(got.git_files[0].verify_commit);
  EXPECT_FALSE(got.git_files[0].no_revision_cache);
  EXPECT_EQ(got.git_files[0].repo->username, "git");
  // Three service calls give three lookups in call order, so the record is fetched anew for each
  // call and not kept from the first. The empty project of the GetFiles call reaches the lookup
  // unchanged and leaves nothing after the bar.
  EXPECT_THAT(looked_up_, ElementsAre("https://git.example.com/apps.git|default",
                                      "https://git.example.com/apps.git|default",
                                      "https://git.example.com/apps.git|"));
}

TEST_F(RepoServiceTest, TheGitGeneratorOverRealGit) {
  auto generator = generators::NewGitGenerator(
      NewVuveDUServiceWithLookup(Lookup(), false, clientset_, false), "vorncd");
  v1alpha1::ApplicationSet set;
  set.metadata.name = "set";
  set.metadata.namespace_ = "vorncd";
  set.spec.template_.spec.project = "{{name}}";  // not read: no cluster needed
  v1alpha1::ApplicationSetGenerator entry;
  entry.git = v1alpha1::GitGenerator{.repo_url = "https://git.example.com/apps.git",
                                     .directories = {{.path = "apps/*"}}};
  auto dirs = generator->GenerateParams(&entry, set, nullptr);
  ASSERT_TRUE(dirs) << dirs.error().message();
  std::vector<std::string> paths;
  for (const auto& params : *dirs) paths.push_back(params["path"]);
  // Of the four directories only the two directly below "apps" match. "apps" itself has no second
  // segment, and "apps/api/v1" has one too many.
  EXPECT_THAT(paths, ElementsAre("apps/api", "apps/web"));

  // Without the new globbing the server's "*" crosses "/": every JSON and YAML file.
  entry.git = v1alpha1::GitGenerator{.repo_url = "https://git.example.com/apps.git",
                                     .files = {{.path = "*.json"}, {.path = "*.yaml"}}};
  auto files = generator->GenerateParams(&entry, set, nullptr);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> names;
  for (const auto& params : *files)
    names.push_back(params["name"].get<std::string>() + "@" + params["path"].get<std::string>());
  // Four files give five parameter sets, because the list in clusters.yaml yields one per element,
  // a and b. Files at the root report their folder as ".". The order is part of the check: it
  // follows the file paths, from apps/api/config.json to root.json.
  EXPECT_THAT(names, ElementsAre("api@apps/api", "web@apps/web", "a@.", "b@.", "root@."));
  // Nested JSON objects are flattened to keys joined with dots, so {"nested": {"tier": "back"}} is
  // read as "nested.tier".
  EXPECT_EQ((*files)[0]["nested.tier"], "back");
}

TEST_F(RepoServiceTest, FailuresNameTheirStep) {
  const context::Context ctx = context::Background();
  // This lookup fails before a client is opened, so the error carries the lookup prefix although
  // the client set works.
  auto refused = NewVuveDUServiceWithLookup(
      [](const context::Context&, const std::string&, const std::string&)
          -> errors::Result<v1alpha1::Repository> { return errors::Fail("storage is down"); },
      false, clientset_, false);
  auto dirs = refused->GetDirectories(ctx, "u", "main", "", false, false);
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().message(), "error in GetRepository: storage is down");

  // Here the lookup and the connection succeed and the request itself fails, because git cannot
  // resolve the revision. Each method puts its own prefix in front of the server's error.
  auto service = NewVuveDUServiceWithLookup(Lookup(), false, clientset_, false);
  auto unknown = service->GetDirectories(ctx, "u", "nosuchrevision", "", false, false);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("error retrieving Git Directories: "));
  auto unknown_files = service->GetFiles(ctx, "u", "nosuchrevision", "", "*", false, false);
  ASSERT_FALSE(unknown_files);
  EXPECT_THAT(unknown_files.error().message(), HasSubstr("error retrieving Git files: "));

  // Without a client set the lookup still succeeds and opening the client is the step that fails.
  // The two methods spell their prefix differently, "initializing" for files and "initialising"
  // for directories, and the checks below hold each to its own spelling.
  auto no_server = NewVuveDUServiceWithLookup(Lookup(), false, nullptr, false);
  auto files = no_server->GetFiles(ctx, "u", "main", "", "*", false, false);
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().message(), HasSubstr("error initializing new repo server client: "));
  auto dirs2 = no_server->GetDirectories(ctx, "u", "main", "", false, false);
  ASSERT_FALSE(dirs2);
  EXPECT_THAT(dirs2.error().message(), HasSubstr("error initialising new repo server client: "));
}

}  // namespace
}  // namespace vuvedu::applicationset::services
