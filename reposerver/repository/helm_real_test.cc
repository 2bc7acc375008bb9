// Helm sources rendered by the real helm, with dependencies from an OCI registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "reposerver/repository/helm.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"

namespace vuvedu::reposerver::repository {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Every path under `root` with its size, to show that a tree did not change.
std::map<std::string, std::uintmax_t> Listing(const std::string& root) {
  // Folders are listed with size 0, so even a new empty folder shows up. Two listings compare
  // equal when paths and sizes agree; file contents are not compared. The ordered map makes the
  // result independent of the order in which the file system returns entries.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// Renders one ConfigMap that exposes the release name and three values, so a test can read from
// the output what reached helm.
const char kReleaseChart[] =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}\n"
    "data:\n  v: {{ .Values.v | quote }}\n  s: {{ .Values.s | quote }}\n"
    "  inline: {{ .Values.inline | quote }}\n";

// The project name set here is the one that appears in the PermissionDenied message checked
// further down. Tests add repositories, credentials and permitted sources themselves.
repoapi::ManifestRequest HelmRequest(std::string app_name, v1alpha1::ApplicationSourceHelm helm) {
  repoapi::ManifestRequest request;
  request.app_name = std::move(app_name);
  request.namespace_ = "web";
  request.project_name = "default";
  request.application_source = v1alpha1::ApplicationSource{.helm = std::move(helm)};
  return request;
}

TEST(HelmTemplateRealTest, ReleaseNamesParametersAndInlineValues) {
  // UseHelm returns a reason when helm cannot be used; the test is then skipped instead of
  // failing.
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  testenv::TempDir dir;
  dir.Write("repo/app/Chart.yaml", "apiVersion: v2\nname: app\nversion: 0.1.0\n");
  dir.Write("repo/app/templates/cm.yaml", kReleaseChart);
  dir.Write("repo/app/values.yaml", "v: default\ns: default\ninline: none\n");
  const std::string tmp = dir.Mkdir("tmp");
  // Set before rendering so that the inline values file lands in a folder of this test alone. Only
  // then can the end of the test tell from an empty folder that the file was removed.
  testenv::ScopedEnv tmpdir("TMPDIR", tmp);
  const v1alpha1::Env env{{"VUVEDU_APP_NAME", "guestbook"}};

  // Without a release name, the part of the application name after the underscore is used:
  // "ns_app" gives "app" and "team_web.v2" gives "web.v2". A name without an underscore is used
  // whole, and an explicit release name wins over both.
  struct Case {
    std::string app_name;
    std::string release_name;
    std::string want;
  } cases[] = {{"ns_app", "", "app"},
               {"team_web.v2", "", "web.v2"},
               {"plain", "", "plain"},
               {"ns_app", "chosen", "chosen"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_name + "/" + c.release_name);
    v1alpha1::ApplicationSourceHelm helm{.release_name = c.release_name};
    auto rendered = HelmTemplate(dir.Path("repo/app"), dir.Path("repo"), env,
                                 HelmRequest(c.app_name, helm), false, nullptr);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
    ASSERT_EQ(rendered->objects.size(), 1u);
    EXPECT_EQ(rendered->objects[0]["metadata"]["name"], c.want);
  }

  // Three routes into the chart at once: a parameter with a comma and a variable, which must
  // arrive as the single value "a,guestbook"; a forced string that must keep its leading zeros;
  // and inline YAML that must override "none" from values.yaml.
  v1alpha1::ApplicationSourceHelm helm{
      .parameters = {{.name = "v", .value = "a,$VUVEDU_APP_NAME"},
                     {.name = "s", .value = "007", .force_string = true}},
      .values = "inline: from-source\n"};
  auto request = HelmRequest("guestbook", helm);
  request.application_source->ref = "values";  // a source with a ref keeps nothing behind either
  auto rendered =
      HelmTemplate(dir.Path("repo/app"), dir.Path("repo"), env, request, false, nullptr);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  const auto& data = rendered->objects.at(0)["data"];
  EXPECT_EQ(data["v"], "a,guestbook");
  EXPECT_EQ(data["s"], "007");
  EXPECT_EQ(data["inline"], "from-source");
  // No repository path set was passed, so the command is not redacted and shows the real path of
  // the temporary file.
  EXPECT_THAT(rendered->command, HasSubstr("--values " + tmp + "/"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "the inline values file is removed";
}

// The inline values file is gone once HelmTemplate returns, so its mode has to be observed from
// inside the helm call.
TEST(HelmTemplateRealTest, InlineValuesFileIsOwnerOnly) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  testenv::TempDir dir;
  dir.Write("repo/app/Chart.yaml", "apiVersion: v2\nname: app\nversion: 0.1.0\n");
  // helm is wrapped by a script that records the mode of each values file while helm runs.
  dir.Write("repo/app/templates/cm.yaml", kReleaseChart);
  const std::string bin = dir.Mkdir("bin");
  const std::string log = dir.Path("modes.log");
  // The script remembers the previous argument to recognise the path that follows --values. It
  // then puts the original PATH back before `exec helm`; with its own folder still in front it
  // would find and start itself again without end.
  dir.Write("bin/helm",
            "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n"
            "  if [ \"$prev\" = --values ]; then stat -c %a \"$a\" >> '" +
                log + "'; fi\n  prev=$a\ndone\nPATH='" + std::string(std::getenv("PATH")) +
                "' exec helm \"$@\"\n");
  fs::permissions(dir.Path("bin/helm"), fs::perms::owner_all);
  // The script's folder comes first, so a plain "helm" resolves to the wrapper.
  testenv::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  auto request = HelmRequest("guestbook", {.values = "inline: x\n"});
  auto rendered = HelmTemplate(dir.Path("repo/app"), dir.Path("repo"), {}, request, false, nullptr);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  std::ifstream in(log);
  std::string mode;
  in >> mode;
  // `stat -c %a` prints octal: 600 is read and write for the owner and nothing for group or
  // others.
  EXPECT_EQ(mode, "600");
}

TEST(HelmTemplateRealTest, DependenciesFromAnOciRegistry) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  // The blank in the password shows that it reaches the registry login in one piece.
  helmfixture::Registry registry("puller", "pass word");
  if (auto why = registry.Start()) GTEST_SKIP() << *why;
  // Helm reads this variable for its trusted roots; without it the TLS connection to the test
  // registry would be refused.
  testenv::ScopedEnv roots("SSL_CERT_FILE", registry.ca_file());
  testenv::TempDir dir;
  dir.Write("dep/Chart.yaml", "apiVersion: v2\nname: dep\nversion: 0.1.0\n");
  dir.Write("dep/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: dep-{{ .Release.Name }}\n");
  // Published under "charts", which is why the dependency below names the host followed by
  // /charts.
  registry.Push(dir.Path("dep"), "charts");
  dir.Write("repo/app/Chart.yaml",
            "apiVersion: v2\nname: app\nversion: 1.0.0\ndependencies:\n- name: dep\n"
            "  version: 0.1.0\n  repository: oci://" +
                registry.host() + "/charts\n");
  dir.Write("repo/app/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app\n");
  auto request = HelmRequest("guestbook", {});
  request.helm_repo_creds.resize(1);
  // The template holds only the host, yet has to serve the longer address host/charts.
  request.helm_repo_creds[0].url = "oci://" + registry.host();
  request.helm_repo_creds[0].type = "oci";
  request.helm_repo_creds[0].username = "puller";
  request.helm_repo_creds[0].password = "pass word";
  request.project_source_repos = {"*"};

  // Locally helm keeps its registry logins in the user's own configuration: here the test's own,
  // so that tests running at the same time do not rewrite one shared file.
  for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) dir.Mkdir(var);
  testenv::ScopedEnv cache("XDG_CACHE_HOME", dir.Path("XDG_CACHE_HOME"));
  testenv::ScopedEnv config("XDG_CONFIG_HOME", dir.Path("XDG_CONFIG_HOME"));
  testenv::ScopedEnv data("XDG_DATA_HOME", dir.Path("XDG_DATA_HOME"));
  // Locally the user's chart stays as it is.
  const auto before = Listing(dir.Path("repo"));
  // This must run before the server-side render: once that one has put the dependency into the
  // chart folder, a local render would no longer need a download and the unchanged listing would
  // prove little.
  auto local = HelmTemplate(dir.Path("repo/app"), dir.Path("repo"), {}, request, true, nullptr);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // One ConfigMap comes from the chart and one from the dependency, so a count of 2 shows that the
  // dependency was really fetched.
  EXPECT_EQ(local->objects.size(), 2u);
  EXPECT_EQ(Listing(dir.Path("repo")), before);

  // For the server the dependencies are built once into the chart folder.
  auto served = HelmTemplate(dir.Path("repo/app"), dir.Path("repo"), {}, request, false, nullptr);
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(served->objects.size(), 2u);
  EXPECT_TRUE(fs::exists(dir.Path("repo/app/.vuvedu-helm-dep-up")));
  EXPECT_TRUE(fs::exists(dir.Path("repo/app/charts/dep-0.1.0.tgz")));

  // A project that does not permit the registry: the failed download is PermissionDenied.
  dir.Write("repo/other/Chart.yaml",
            "apiVersion: v2\nname: other\nversion: 1.0.0\ndependencies:\n- name: missing\n"
            "  version: 0.1.0\n  repository: oci://" +
                registry.host() + "/charts\n");
  // Permits only a git host, so the registry falls outside the project. The dependency "missing"
  // was never pushed, which makes the download fail.
  request.project_source_repos = {"https://git.example.com/*"};
  auto denied = HelmTemplate(dir.Path("repo/other"), dir.Path("repo"), {}, request, false, nullptr);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(errors::CodeOf(denied.error()), errors::Code::kPermissionDenied);
  EXPECT_EQ(denied.error().message(),
            "helm repos " + registry.host() + "/charts are not permitted in project 'default'");
  // Permitted, the build error itself comes back.
  request.project_source_repos = {"*"};
  // The same folder can be used again because a failed build leaves no marker; otherwise the build
  // would be skipped and this error would not appear.
  auto failed = HelmTemplate(dir.Path("repo/other"), dir.Path("repo"), {}, request, false, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("error building helm chart dependencies: "));
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
