// Dependency builds with the real helm against a chart repository with basic authentication
// and an OCI registry over TLS with basic authentication.
#include <gtest/gtest.h>

#include <filesystem>

#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"
#include "util/helm/helm.h"

namespace vuvedu::helm {
namespace {

// The ConfigMap's name contains the release name, so rendering with release "r" gives "dep-r", the
// text that shows the dependency was really rendered.
void WriteDependencyChart(const testenv::TempDir& dir, const std::string& rel) {
  dir.Write(rel + "/Chart.yaml", "apiVersion: v2\nname: dep\nversion: 0.1.0\n");
  dir.Write(rel + "/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: dep-{{ .Release.Name }}\n");
}

// Declares the dependency but writes no charts/ directory, which is what makes the first rendering
// fail until a dependency build has run.
void WriteParentChart(const testenv::TempDir& dir, const std::string& rel,
                      const std::string& repository) {
  dir.Write(rel + "/Chart.yaml",
            "apiVersion: v2\nname: parent\nversion: 1.0.0\n"
            "dependencies:\n- name: dep\n  version: 0.1.0\n"
            "  repository: \"" +
                repository + "\"\n");
  dir.Write(rel + "/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: parent\n");
}

std::shared_ptr<HelmCreds> Basic(std::string user, std::string password, std::string ca = "") {
  auto creds = std::make_shared<HelmCreds>();
  creds->username = std::move(user);
  creds->password = std::move(password);
  creds->ca_path = std::move(ca);
  return creds;
}

// Templates, builds the missing dependency, and templates again.
void RenderWithDependency(Helm& app) {
  // The first Template has to fail, and with the error that IsMissingDependencyErr recognises;
  // otherwise the later success would not prove that DependencyBuild fetched anything.
  std::string command;
  auto first = app.Template(TemplateOpts{.Name = "r"}, &command);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(IsMissingDependencyErr(first.error())) << first.error().message();
  auto built = app.DependencyBuild();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto second = app.Template(TemplateOpts{.Name = "r"}, &command);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->find("name: dep-r"), std::string::npos) << *second;
}

TEST(HelmDependencyBuildTest, ChartRepositoryWithBasicAuth) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  testenv::TempDir dir;
  // The blanks in the password check that it reaches helm as one argument or value and is not
  // split on the way.
  helmfixture::ChartRepo repo("reader", "pass with blanks");
  WriteDependencyChart(dir, "dep");
  repo.AddChart(dir.Path("dep"));
  WriteParentChart(dir, "parent", repo.url());

  // The repository entry lists credentials, name, URL and whether it is OCI; here it is not, so
  // DependencyBuild registers it with RepoAdd instead of logging in.
  auto app = NewHelmApp(dir.Path("parent"),
                        {{Basic("reader", "pass with blanks"), "local", repo.url(), false}}, false,
                        "", false, "", "", false);
  ASSERT_TRUE(app.has_value());
  RenderWithDependency(**app);
  // Helm stores a fetched dependency as name-version.tgz under charts/, here from name "dep" and
  // version "0.1.0".
  EXPECT_TRUE(std::filesystem::exists(dir.Path("parent/charts/dep-0.1.0.tgz")));

  // Wrong credentials: helm's own failure comes back wrapped.
  WriteParentChart(dir, "other", repo.url());
  // A separate chart directory and app are used because the first parent already has its
  // dependency and its app has already given up its repository list.
  auto wrong =
      NewHelmApp(dir.Path("other"), {{Basic("reader", "nope"), "local", repo.url(), false}}, false,
                 "", false, "", "", false);
  ASSERT_TRUE(wrong.has_value());
  // RepoAdd fails before any build is tried, so the message carries the "failed to add helm
  // repository" prefix rather than the build one.
  auto failed = (*wrong)->DependencyBuild();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("failed to add helm repository " + repo.url()),
            std::string::npos)
      << failed.error().message();
  // The rejected password must not show up in the error text.
  EXPECT_EQ(failed.error().message().find("nope"), std::string::npos);
  EXPECT_GT(repo.unauthorized(), 0);
}

TEST(HelmDependencyBuildTest, OciRegistryWithLogin) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  helmfixture::Registry registry("pusher", "s3cret pw");
  // Start returns a reason when the registry cannot run; the test is then skipped, not failed.
  if (auto why = registry.Start()) GTEST_SKIP() << *why;
  // helm trusts the registry's certificate through the system roots it reads.
  testenv::ScopedEnv roots("SSL_CERT_FILE", registry.ca_file());
  testenv::TempDir dir;
  WriteDependencyChart(dir, "dep");
  registry.Push(dir.Path("dep"), "charts");
  WriteParentChart(dir, "parent", "oci://" + registry.host() + "/charts");

  auto app = NewHelmApp(dir.Path("parent"),
                        {{Basic("pusher", "s3cret pw", registry.ca_file()), "oci-charts",
                          registry.host() + "/charts", true}},
                        false, "", false, "", "", false);
  ASSERT_TRUE(app.has_value());
  // Copied now because the path is still needed after Dispose, to check that the directory is
  // gone.
  const std::string home = (*app)->command().helm_home();
  RenderWithDependency(**app);
  // Logged out again: the private home keeps no registry credentials.
  const std::string config = home + "/config/registry/config.json";
  // A missing config file is fine as well, since it holds no credentials either; if it exists, the
  // registry's host must not appear in it.
  if (std::filesystem::exists(config)) {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(registry.host()), std::string::npos) << text;
  }
  (*app)->Dispose();
  EXPECT_FALSE(std::filesystem::exists(home));
}

}  // namespace
}  // namespace vuvedu::helm
