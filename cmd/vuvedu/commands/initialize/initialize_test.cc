/*
 * Tests the shared flags by running a small command tree in memory and looking at what the parse
 * left behind. A tree wires a root with the global flags to one wrapped leaf and one wrapped
 * group, and the tests check which command accepts which flag and where the value lands. Each run
 * gets its own tree, so values from one parse cannot show up in another.
 */
#include "cmd/vuvedu/commands/initialize/initialize.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vuvedu::initialize {
namespace {

using cli::Args;
using cli::Command;

// root (global flags) -> configure (wrapped, leaf) and app (wrapped group) -> get.
struct Tree {
  // Declared before root so that it is destroyed after it: the root's flags refer to these fields.
  apiclient::ClientOptions opts;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::ostringstream out, err;
  std::string seen_context;

  // The root keeps pointers to out, err and opts, and the configure handler captures this, so a
  // Tree must not be moved once built.
  Tree() {
    root->use = "vuvedu";
    root->SetOut(&out);
    root->SetErr(&err);
    auto configure = std::make_unique<Command>();
    configure->use = "configure";
    configure->run = [this](Command& cmd, const Args&) -> errors::Status {
      seen_context = RetrieveContextIfChanged(cmd.Flags().Lookup("context"));
      return {};
    };
    // Subcommands are attached before the global flags are declared. That order works because
    // persistent flags are found through the parent when the command runs.
    root->AddCommand(InitCommand(std::move(configure)));
    auto app = std::make_unique<Command>();
    app->use = "app";
    auto get = std::make_unique<Command>();
    get->use = "get";
    get->run = [](Command&, const Args&) -> errors::Status { return {}; };
    app->AddCommand(std::move(get));
    // Only the group is wrapped, not get beneath it, which lets a test show that the Kubernetes
    // flags are not inherited.
    root->AddCommand(InitCommand(std::move(app)));
    AddGlobalFlags(*root, opts, "text");
  }
  errors::Status Run(std::vector<std::string> args) {
    root->SetArgs(std::move(args));
    return root->Execute();
  }
};

TEST(InitCommand, KubernetesFlagsBelongToTheWrappedCommandOnly) {
  Tree tree;
  ASSERT_TRUE(tree.Run({"configure", "-n", "team", "--context", "kind", "--as-group", "a",
                        "--as-group", "b", "--request-timeout", "5s", "--server", "cd:443"}))
      << tree.err.str();
  EXPECT_EQ(tree.seen_context, "kind");
  // --server is the global flag, not a Kubernetes override.
  EXPECT_EQ(tree.opts.server_addr, "cd:443");

  Tree other;
  ASSERT_TRUE(other.Run({"configure"}));
  EXPECT_EQ(other.seen_context, "");

  // The --namespace flag sits in app's own set, so get rejects it although its parent knows it.
  Tree group;
  auto st = group.Run({"app", "get", "--namespace", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown flag: --namespace");
}

TEST(InitCommand, DeclaresTheConnectionFlagSet) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "x";
  cmd = InitCommand(std::move(cmd));
  std::vector<std::string> names;
  // The comparison is exact and in alphabetical order, so a new connection flag needs its entry at
  // the right place. The missing "server" shows that the filter worked.
  cmd->Flags().VisitAll([&](cli::Flag& f) { names.push_back(f.name); });
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "as", "as-group", "as-uid", "certificate-authority", "client-certificate",
                "client-key", "cluster", "context", "disable-compression",
                "insecure-skip-tls-verify", "kubeconfig", "namespace", "password", "proxy-url",
                "request-timeout", "tls-server-name", "token", "user", "username"}));
  EXPECT_EQ(cmd->Flags().Lookup("request-timeout")->def_value, "0");
  EXPECT_EQ(cmd->Flags().Lookup("namespace")->shorthand, "n");
}

TEST(AddGlobalFlags, FillTheSharedOptions) {
  Tree tree;
  // Global flags are given after the subcommand here, which works only because they are
  // persistent.
  ASSERT_TRUE(tree.Run({"app", "get", "--grpc-web", "-H", "A: 1,B: 2", "--header", "C: 3",
                        "--http-retry-max", "2", "--kube-context", "kc", "--vuvedu-context", "prod",
                        "--core"}))
      << tree.err.str();
  EXPECT_TRUE(tree.opts.grpc_web);
  EXPECT_TRUE(tree.opts.core);
  EXPECT_EQ(tree.opts.headers, (std::vector<std::string>{"A: 1", "B: 2", "C: 3"}));
  EXPECT_EQ(tree.opts.http_retry_max, 2);
  EXPECT_EQ(tree.opts.kube_overrides.current_context, "kc");
  EXPECT_EQ(tree.opts.context, "prod");
  // This value and the next are built-in fallbacks, so the test expects VUVEDU_SERVER_NAME and
  // REDIS_COMPRESSION to be unset.
  EXPECT_EQ(tree.opts.server_name, "vuvedu-server");
  EXPECT_EQ(tree.opts.redis_compression, "gzip");
  size_t count = 0;
  tree.root->PersistentFlags().VisitAll([&](cli::Flag&) { ++count; });
  // A flag with a shorthand, such as header/-H, counts once. Adding or removing a global flag
  // means changing this number.
  EXPECT_EQ(count, 26u);
}

}  // namespace
}  // namespace vuvedu::initialize
