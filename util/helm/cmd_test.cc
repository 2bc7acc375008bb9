#include "util/helm/cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test/env/log_capture.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"
#include "util/log/log.h"

namespace vuvedu::helm {
namespace {

// Records every command a wrapper runs instead of running it.
struct Recorder {
  struct Call {
    exec::Cmd cmd;
    exec::Redactor redactor;
  };
  std::vector<Call> calls;
  errors::Result<std::string> answer = std::string("ok");

  void Attach(Cmd& cmd) {
    cmd.SetRunnerForTesting([this](const exec::Cmd& c, exec::Redactor r) {
      calls.push_back({c, std::move(r)});
      return answer;
    });
  }
  std::vector<std::string> Args(std::size_t i = 0) const { return calls.at(i).cmd.args; }
};

std::unique_ptr<Cmd> MakeCmd(const std::string& dir, std::string proxy = "") {
  auto cmd = NewCmd(dir, "", std::move(proxy), "10.0.0.1");
  EXPECT_TRUE(cmd.has_value());
  return std::move(*cmd);
}

HelmCreds FullCreds() {
  HelmCreds creds;
  creds.username = "admin";
  creds.password = "pa ss word";
  creds.ca_path = "/etc/ca.pem";
  creds.cert_data = "CERT";
  creds.key_data = "KEY";
  creds.insecure_skip_verify = true;
  return creds;
}

TEST(CmdTest, NewCmdVersionsAndPrivateHome) {
  for (const char* bad : {"v2", "3", "v4"}) {
    auto cmd = NewCmd("/x", bad, "", "");
    ASSERT_FALSE(cmd.has_value());
    EXPECT_EQ(cmd.error().message(),
              std::string("helm chart version '") + bad + "' is not supported");
  }
  std::string home;
  {
    auto cmd = NewCmd("/x", "v3", "", "");
    ASSERT_TRUE(cmd.has_value());
    home = (*cmd)->helm_home();
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::path(home).filename().string().rfind("helm", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(home)) << "the destructor closes the wrapper";
}

TEST(CmdTest, EnvironmentHasHomeThenProxy) {
  testenv::TempDir dir;
  auto cmd = MakeCmd(dir.root(), "http://proxy:3128");
  Recorder rec;
  rec.Attach(*cmd);
  ASSERT_TRUE(cmd->DependencyBuild(false).has_value());
  const auto& env = *rec.calls.at(0).cmd.env;
  const std::string& home = cmd->helm_home();
  ASSERT_GE(env.size(), 7u);
  const std::vector<std::string> tail(env.end() - 7, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                      "XDG_DATA_HOME=" + home + "/data", "HELM_CONFIG_HOME=" + home + "/config",
                      "http_proxy=http://proxy:3128", "https_proxy=http://proxy:3128",
                      "no_proxy=10.0.0.1"}));
  EXPECT_EQ(rec.calls.at(0).cmd.dir, dir.root());

  cmd->IsLocal = true;
  ASSERT_TRUE(cmd->DependencyBuild(true).has_value());
  for (const auto& entry : *rec.calls.at(1).cmd.env) {
    EXPECT_EQ(entry.find(home), std::string::npos) << entry;
  }
  EXPECT_EQ(rec.Args(1),
            (std::vector<std::string>{"dependency", "build", "--insecure-skip-tls-verify"}));
}

TEST(CmdTest, ArgumentListsPerOperation) {
  testenv::TempDir dir;
  auto cmd = MakeCmd(dir.root());
  Recorder rec;
  rec.Attach(*cmd);
  const HelmCreds full = FullCreds();
  HelmCreds user_only;
  user_only.username = "admin";

  ASSERT_TRUE(cmd->RepoAdd("stable", "https://charts.example.com", full, true).has_value());
  auto args = rec.Args(0);
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9),
            (std::vector<std::string>{"repo", "add", "--username", "admin", "--password-stdin",
                                      "--ca-file", "/etc/ca.pem", "--insecure-skip-tls-verify",
                                      "--cert-file"}));
  EXPECT_EQ(args[10], "--key-file");
  EXPECT_EQ(
      std::vector<std::string>(args.end() - 3, args.end()),
      (std::vector<std::string>{"--pass-credentials", "stable", "https://charts.example.com"}));
  EXPECT_EQ(rec.calls[0].cmd.stdin_data, "pa ss word") << "the password goes over stdin";
  const std::string cert_file = args[9], key_file = args[11];
  EXPECT_TRUE(std::filesystem::exists(cert_file)) << "kept for later commands of the wrapper";

  ASSERT_TRUE(cmd->RegistryLogin("oci://registry.example.com:5000/charts", full).has_value());
  args = rec.Args(1);
  EXPECT_EQ(
      std::vector<std::string>(args.begin(), args.begin() + 8),
      (std::vector<std::string>{"registry", "login", "registry.example.com:5000", "--username",
                                "admin", "--password-stdin", "--ca-file", "/etc/ca.pem"}));
  EXPECT_EQ(args.back(), "--insecure");
  EXPECT_FALSE(std::filesystem::exists(args[9])) << "login's certificate file is removed";

  ASSERT_TRUE(cmd->RegistryLogin("registry.example.com/charts", user_only).has_value());
  EXPECT_EQ(rec.Args(2), (std::vector<std::string>{"registry", "login", "registry.example.com",
                                                   "--username", "admin"}));
  EXPECT_TRUE(rec.calls[2].cmd.stdin_data.empty());

  ASSERT_TRUE(cmd->RegistryLogout("registry.example.com/charts", full).has_value());
  EXPECT_EQ(rec.Args(3), (std::vector<std::string>{"registry", "logout", "registry.example.com"}));

  ASSERT_TRUE(cmd->Fetch("https://charts.example.com", "app", "1.2.3", "/dst", user_only, false)
                  .has_value());
  EXPECT_EQ(rec.Args(4), (std::vector<std::string>{"pull", "--destination", "/dst", "--version",
                                                   "1.2.3", "--username", "admin", "--repo",
                                                   "https://charts.example.com", "app"}));

  ASSERT_TRUE(
      cmd->PullOCI("registry.example.com/charts", "app", "", "/dst", HelmCreds{}).has_value());
  EXPECT_EQ(rec.Args(5), (std::vector<std::string>{"pull", "oci://registry.example.com/charts/app",
                                                   "--version", "", "--destination", "/dst"}));

  ASSERT_TRUE(cmd->InspectValues(".").has_value());
  ASSERT_TRUE(cmd->InspectChart().has_value());
  EXPECT_EQ(rec.Args(6), (std::vector<std::string>{"show", "values", "."}));
  EXPECT_EQ(rec.Args(7), (std::vector<std::string>{"show", "chart", "."}));

  cmd->Close();
  EXPECT_FALSE(std::filesystem::exists(cert_file));
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST(CmdTest, FailuresAreWrapped) {
  testenv::TempDir dir;
  auto cmd = MakeCmd(dir.root());
  Recorder rec;
  rec.Attach(*cmd);
  rec.answer = errors::Fail("`helm repo add` failed exit status 1: Error: boom");
  auto added = cmd->RepoAdd("n", "https://x", HelmCreds{}, false);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(),
            "failed to add repository: failed running helm: `helm repo add` failed exit status "
            "1: Error: boom");

  struct FailingPassword final : Creds {
    std::string GetCAPath() const override { return ""; }
    std::string GetCertData() const override { return ""; }
    bool GetInsecureSkipVerify() const override { return false; }
    std::string GetKeyData() const override { return ""; }
    errors::Result<std::string> GetPassword() const override { return errors::Fail("no token"); }
    std::string GetUsername() const override { return "u"; }
  } failing;
  auto login = cmd->RegistryLogin("r.example.com/x", failing);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(),
            "failed to login to registry: failed to get password for helm registry: no token");
}

TEST(CmdTest, TemplateArgumentsAndErrors) {
  testenv::TempDir dir;
  auto cmd = MakeCmd(dir.root());
  Recorder rec;
  rec.Attach(*cmd);
  TemplateOpts opts{.Name = "rel",
                    .Namespace = "ns",
                    .KubeVersion = "1.30.0",
                    .APIVersions = {"a/v1", "b/v1"},
                    .Set = {{"list", "a,b"}},
                    .SetString = {{"obj", "{a,b}"}},
                    .SetFile = {{"f", "/p,q"}},
                    .Values = {"/v1.yaml", "https://x/v2.yaml"},
                    .ExtraValues = "/tmp/extra",
                    .SkipSchemaValidation = true,
                    .SkipTests = true};
  std::string command;
  ASSERT_TRUE(cmd->Template(".", opts, &command).has_value());
  EXPECT_EQ(rec.Args(0), (std::vector<std::string>{"template",        ".",
                                                   "--name-template", "rel",
                                                   "--namespace",     "ns",
                                                   "--kube-version",  "1.30.0",
                                                   "--set",           "list=a\\,b",
                                                   "--set-string",    "obj={a,b}",
                                                   "--set-file",      "f=/p\\,q",
                                                   "--values",        "/v1.yaml",
                                                   "--values",        "https://x/v2.yaml",
                                                   "--values",        "/tmp/extra",
                                                   "--api-versions",  "a/v1",
                                                   "--api-versions",  "b/v1",
                                                   "--include-crds",  "--skip-schema-validation",
                                                   "--skip-tests"}));
  EXPECT_EQ(command.rfind("helm template . --name-template rel", 0), 0u) << command;

  rec.answer = errors::Fail(
      "`helm template . --api-versions a/v1 --api-versions b/v1 --include-crds` failed");
  auto failed = cmd->Template(".", TemplateOpts{.Name = "r"}, &command);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed running helm: `helm template . <api versions removed> --include-crds` failed");
  EXPECT_EQ(command, "helm template . --name-template r --include-crds");
}

TEST(CmdTest, CleanSetParameter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a,b", "a\\,b"}, {"a\\,b", "a\\,b"}, {"{a,b}", "{a,b}"},
               {",", "\\,"},     {"{a,b", "{a\\,b"}, {"plain", "plain"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanSetParameter(c.in), c.out);
  }
}

TEST(CmdTest, Redaction) {
  EXPECT_EQ(RedactHelm("helm repo add --username admin --password s3cret n u"),
            "helm repo add --username ****** --password ****** n u");
  // A password with blanks is hidden whole when the run knows it.
  EXPECT_EQ(RedactHelm("helm pull --password pa ss word --repo u", {"pa ss word"}),
            "helm pull --password ****** --repo u");
  EXPECT_EQ(RedactHelm("helm registry login h --password-stdin"),
            "helm registry login h --password-stdin");
  EXPECT_EQ(RedactHelm("helm repo add n https://u:pw@h/charts"),
            "helm repo add n https://u:xxxxx@h/charts");

  testenv::TempDir dir;
  auto cmd = MakeCmd(dir.root());
  Recorder rec;
  rec.Attach(*cmd);
  HelmCreds creds;
  creds.username = "admin";
  creds.password = "top secret";
  ASSERT_TRUE(cmd->Fetch("https://x", "c", "", "/d", creds, false).has_value());
  const std::string logged = rec.calls[0].redactor(exec::CommandLine(rec.calls[0].cmd));
  EXPECT_EQ(logged.find("top"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("admin"), std::string::npos) << logged;
}

TEST(CmdTest, IsHelmOciRepoAndRegistryHost) {
  EXPECT_FALSE(IsHelmOciRepo(""));
  EXPECT_TRUE(IsHelmOciRepo("registry.example.com/charts"));
  EXPECT_FALSE(IsHelmOciRepo("https://charts.example.com"));
  EXPECT_FALSE(IsHelmOciRepo("oci://registry.example.com/charts"));
  EXPECT_FALSE(IsHelmOciRepo("%zz"));
  EXPECT_EQ(GetHelmRegistry("registry.example.com:5000/a/b").value_or(""),
            "registry.example.com:5000");
  EXPECT_EQ(GetHelmRegistry("oci://registry.example.com/a").value_or(""), "registry.example.com");
}

// The real helm, given a repository URL that holds a password: neither the failure it reports
// nor what the run logs shows the password, though helm itself quotes the URL.
TEST(CmdHelmTest, RepositoryURLPasswordsStayHidden) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  testenv::TempDir dir;
  testenv::LogCapture logs;
  auto cmd = MakeCmd(dir.root());
  // Nothing listens on port 1: helm fails at once.
  auto added =
      cmd->RepoAdd("private", "http://alice:pa55word@127.0.0.1:1/charts", HelmCreds{}, false);
  ASSERT_FALSE(added.has_value());
  const std::string& message = added.error().message();
  EXPECT_NE(message.find("alice:xxxxx@127.0.0.1:1"), std::string::npos) << message;
  EXPECT_EQ(message.find("pa55word"), std::string::npos) << message;
  EXPECT_TRUE(logs.Contains("repo add")) << logs.Text();
  EXPECT_FALSE(logs.Contains("pa55word")) << logs.Text();
}

// The real helm: Chart.lock is left as it was, whether helm succeeds or fails.
TEST(CmdHelmTest, TemplateKeepsChartLockAsItWas) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  testenv::TempDir dir;
  dir.Write("chart/Chart.yaml", "apiVersion: v2\nname: demo\nversion: 0.1.0\n");
  dir.Write("chart/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}\n"
            "data:\n  v: {{ .Values.v | quote }}\n");
  auto cmd = MakeCmd(dir.Path("chart"));
  std::string command;
  auto out = cmd->Template(".", TemplateOpts{.Name = "r1", .Set = {{"v", "a,b"}}}, &command);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_NE(out->find("v: \"a,b\""), std::string::npos) << *out;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("chart/Chart.lock")));

  dir.Write("chart/templates/bad.yaml", "{{ fail \"broken\" }}\n");
  EXPECT_FALSE(cmd->Template(".", TemplateOpts{.Name = "r1"}, &command).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("chart/Chart.lock")));

  dir.Write("chart/Chart.lock", "kept");
  EXPECT_FALSE(cmd->Template(".", TemplateOpts{.Name = "r1"}, &command).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("chart/Chart.lock")));
}

}  // namespace
}  // namespace vuvedu::helm
