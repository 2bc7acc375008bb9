/*
 * Tests that kubeconfig text, overrides and environment variables turn into the expected
 * RestConfig, and that the result authenticates against a fake API server. The loading tests write
 * files into a temporary directory, load them through ClientConfig or the free functions, and
 * compare fields or error text. The authentication tests go further: they build a DynamicClient
 * from the configuration and list namespaces, so the credentials travel on an actual request. Some
 * tests change process-wide environment variables, so they must not run alongside other tests in
 * the same process.
 */
#include "platform/kube/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/kube/dynamic.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

// Owns one directory for the length of a test and deletes it with its contents at scope exit, so
// configurations that name files in it must be used before then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/kubecfg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Missing parent directories are not created.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two contexts differ in server, TLS settings, credentials and namespace, so a check on any of
// these shows which one was chosen.
constexpr char kTwoContexts[] = R"(
apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev
  cluster: {server: "https://dev:6443", certificate-authority: ca.pem}
- name: prod
  cluster: {server: "https://prod:6443", insecure-skip-tls-verify: true, tls-server-name: kubernetes}
users:
- name: alice
  user: {token: t0k3n}
- name: bob
  user: {username: bob, password: secret}
contexts:
- name: dev
  context: {cluster: dev, user: alice}
- name: prod
  context: {cluster: prod, user: bob, namespace: apps}
)";

TEST(KubeConfigTest, ContextsOverridesAndNamespaces) {
  TempDir dir;
  std::string path = dir.Write("config", kTwoContexts);
  // An explicit path keeps the machine's own KUBECONFIG out of the test.
  ClientConfig dev({.explicit_path = path}, {});
  auto rc = dev.RestConfig();
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://dev:6443");
  EXPECT_EQ(rc->bearer_token, "t0k3n");
  EXPECT_EQ(rc->tls.ca_file, dir.path() + "/ca.pem");  // relative to the kubeconfig
  EXPECT_EQ(*dev.Namespace(), "default");

  ConfigOverrides o;
  o.current_context = "prod";
  ClientConfig prod({.explicit_path = path}, o);
  rc = prod.RestConfig();
  ASSERT_TRUE(rc);
  EXPECT_TRUE(rc->tls.insecure);
  EXPECT_EQ(rc->tls.server_name, "kubernetes");
  EXPECT_EQ(rc->username, "bob");
  bool set = false;
  EXPECT_EQ(*prod.Namespace(&set), "apps");
  EXPECT_TRUE(set);

  o.namespace_ = "other";
  o.server = "https://elsewhere:1";
  o.token = "override";
  o.username.clear();
  rc = ClientConfig(
           {.explicit_path = path},
           {.current_context = "dev", .namespace_ = "other", .server = "https://elsewhere:1"})
           .RestConfig();
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->host, "https://elsewhere:1");
  // These overrides still select prod, whose namespace is "apps", so "other" shows that the
  // override beats the context.
  EXPECT_EQ(*ClientConfig({.explicit_path = path}, o).Namespace(), "other");
}

// The files of KUBECONFIG merge: per cluster, user and context the first file that has it wins,
// the current context comes from the first file that sets one, missing files are skipped and
// relative paths stay relative to the file that names them.
TEST(KubeConfigTest, MergesKubeconfigListFirstWins) {
  TempDir dir;
  // A separate directory makes it visible which file a relative path was resolved against.
  std::filesystem::create_directory(dir.path() + "/b");
  // Sets no current context, so the search for one has to go on to the next files.
  std::string a = dir.Write("a", R"(
contexts: [{name: one, context: {cluster: c1, user: u}}]
clusters: [{name: c1, cluster: {server: "http://first:1"}}]
users: [{name: u, user: {token: from-a}}]
)");
  // Repeats c1, u and one with different values, which must lose; only two, c2 and the current
  // context are new.
  std::string b = dir.Write("b/config", R"(
current-context: two
contexts: [{name: two, context: {cluster: c2, user: u, namespace: ns-b}}, {name: one, context: {cluster: c2}}]
clusters: [{name: c1, cluster: {server: "http://second:1"}}, {name: c2, cluster: {server: "http://c2:1", certificate-authority: ca.pem}}]
users: [{name: u, user: {token: from-b}}]
)");
  // Comes too late in the list to win. No context has this name, so picking it would make
  // RestConfig fail.
  std::string c = dir.Write("c", "current-context: three\n");
  const char* old = std::getenv("KUBECONFIG");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `old` serves only as
  // a null check.
  std::string saved = old ? old : "";
  ::setenv("KUBECONFIG", (a + "::" + dir.path() + "/missing:" + b + ":" + c + ":" + a).c_str(), 1);
  // The variable is read here, so it can be restored before the files are loaded.
  LoadingRules rules = DefaultLoadingRules();
  old ? ::setenv("KUBECONFIG", saved.c_str(), 1) : ::unsetenv("KUBECONFIG");
  // The empty entry and the second mention of the first file are dropped, while the missing file
  // stays listed and is skipped only on loading.
  EXPECT_EQ(rules.precedence, (std::vector<std::string>{a, dir.path() + "/missing", b, c}));
  ClientConfig merged(rules, {});
  auto raw = merged.RawConfig();
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->current_context, "two");
  EXPECT_EQ(raw->contexts.size(), 2u);
  EXPECT_EQ(raw->contexts.at("one").cluster, "c1");
  EXPECT_EQ(raw->clusters.at("c1").server, "http://first:1");
  EXPECT_EQ(raw->users.at("u").token, "from-a");
  EXPECT_EQ(raw->clusters.at("c2").certificate_authority, dir.path() + "/b/ca.pem");
  auto rc = merged.RestConfig();
  ASSERT_TRUE(rc) << rc.error().message();
  // The lookup crosses files: context two and cluster c2 come from the second file, but user u,
  // present in both, comes from the first.
  EXPECT_EQ(rc->host, "http://c2:1");
  EXPECT_EQ(rc->bearer_token, "from-a");
  EXPECT_EQ(*merged.Namespace(), "ns-b");
  // Written back and read again, the configuration is unchanged.
  std::string out = dir.path() + "/sub/written";
  ASSERT_TRUE(WriteKubeConfigFile(*raw, out));
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto back = LoadKubeConfigFile(out);
  ASSERT_TRUE(back) << back.error().message();
  // Compared as YAML because KubeConfig defines no equality. The CA path is already absolute, so
  // reading from another directory does not change it.
  EXPECT_EQ(SerializeKubeConfig(*back), SerializeKubeConfig(*raw));
}

TEST(KubeConfigTest, BadInputGivesOneClearError) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;  // empty: the file does not exist
    std::string context;
    std::string want;
  };
  const Case cases[] = {
      {"malformed", "clusters: [\n  - name: x\n  bad", "", "error loading config file"},
      {"not a map", "- a\n- b\n", "", "is not a map"},
      {"unknown context", kTwoContexts, "nope", R"(context "nope" does not exist)"},
      {"bad base64",
       "clusters: [{name: c, cluster: {server: x, certificate-authority-data: '%%%'}}]", "",
       "illegal base64"},
      {"no server",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\nclusters: [{name: k, "
       "cluster: {}}]",
       "", "no server found for cluster"},
      {"missing file", "", "", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so it must not contain a slash.
    std::string path = c.text.empty() ? dir.path() + "/absent" : dir.Write(c.name, c.text);
    auto rc = ClientConfig({.explicit_path = path}, {.current_context = c.context}).RestConfig();
    ASSERT_FALSE(rc);
    EXPECT_NE(rc.error().message().find(c.want), std::string::npos) << rc.error().message();
  }
}

TEST(KubeConfigTest, InClusterConfig) {
  TempDir dir;
  dir.Write("token", "sa-token");
  dir.Write("ca.crt", "pem");
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_FALSE(InClusterConfig(dir.path()));
  ::setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  // The result is kept and the variables are removed before the ASSERT, which returns from the
  // test on failure and would leave them set.
  auto rc = InClusterConfig(dir.path());
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://10.0.0.1:443");
  EXPECT_EQ(rc->bearer_token_file, dir.path() + "/token");
  EXPECT_EQ(rc->tls.ca_file, dir.path() + "/ca.crt");
}

// Each way of authenticating reaches the fake server, through a kubeconfig it wrote.
TEST(KubeAuthTest, CredentialsReachTheServer) {
  TempDir dir;
  std::string plugin =
      dir.Write("plugin.sh",
                "#!/bin/sh\n"
                "echo '{\"kind\":\"ExecCredential\",\"apiVersion\":"
                "\"client.authentication.k8s.io/v1\",\"status\":{\"token\":\"s3cret\"}}'\n");
  // A file written through a stream has no execute permission, which the exec plugin case needs.
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    fakekube::Options options;
    // Null means the configuration loaded from the server's kubeconfig is used as it is; otherwise
    // this edits the server's own RestConfig.
    std::function<void(RestConfig&)> change;
    std::string want_identity;
  };
  const Case cases[] = {
      {"token", {.token = "s3cret"}, nullptr, "token"},
      {"token file",
       {.token = "s3cret"},
       [&](RestConfig& rc) {
         // With the inline token gone, only the file can supply it. The file's trailing newline
         // must not spoil the match.
         rc.bearer_token.clear();
         rc.bearer_token_file = dir.Write("token", "s3cret\n");
       },
       "token"},
      {"basic", {.username = "u", .password = "p"}, nullptr, "basic:u"},
      {"client cert over TLS", {.tls = true}, nullptr, "cert:admin"},
      {"exec plugin",
       {.token = "s3cret"},
       [&](RestConfig& rc) {
         rc.bearer_token.clear();
         rc.exec = ExecConfig{.command = plugin};
       },
       "token"},
      {"tls server name",
       {.tls = true},
       [](RestConfig& rc) {
         rc.tls.server_name = "localhost";
         rc.host = rc.host;  // still 127.0.0.1; the certificate names localhost too
       },
       "cert:admin"},
  };
  context::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakekube::Server server(c.options);
    auto from_file = ClientConfig({.explicit_path = server.KubeconfigPath()}, {}).RestConfig();
    ASSERT_TRUE(from_file) << from_file.error().message();
    RestConfig rc = c.change ? server.RestConfig() : *from_file;
    if (c.change) c.change(rc);
    auto client = DynamicClient::New(rc);
    ASSERT_TRUE(client);
    auto list = (*client)->Resource(kNamespaces).List(ctx);
    ASSERT_TRUE(list) << list.error().message();
    // A successful list alone would not tell which credential was accepted.
    EXPECT_EQ(server.LastIdentity(), c.want_identity);
  }
}

TEST(KubeAuthTest, TransportFailuresAreClearErrors) {
  fakekube::Server tls({.tls = true});
  context::Context ctx;
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;
  };
  RestConfig untrusted = tls.RestConfig();
  untrusted.tls.ca_data.clear();
  // The temporary server is destroyed at the end of this statement, leaving a configuration that
  // points at a closed port.
  RestConfig wrong_token = fakekube::Server({.token = "a"}).RestConfig();  // server gone
  RestConfig bad_cert = tls.RestConfig();
  // The CA stays in place, so the server's certificate still verifies and the failure comes from
  // the missing client identity.
  bad_cert.tls.cert_data.clear();
  bad_cert.tls.key_data.clear();
  const Case cases[] = {
      {"unreachable", {.host = "http://127.0.0.1:1"}, "Couldn't connect"},
      {"untrusted certificate", untrusted, "certificate"},
      {"stopped server", wrong_token, "Get \"http://127.0.0.1"},
      {"no client certificate", bad_cert, "Unauthorized"},
      {"missing CA file",
       {.host = tls.URL(), .tls = {.ca_file = "/nonexistent/ca.pem"}},
       "/nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = DynamicClient::New(c.config);
    // A bad configuration may fail here or only on the first request; either is accepted if the
    // message contains the wanted text.
    if (!client) {
      EXPECT_NE(client.error().message().find(c.want), std::string::npos)
          << client.error().message();
      continue;
    }
    auto got = (*client)->Resource(kNamespaces).List(ctx);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace vuvedu::kube
