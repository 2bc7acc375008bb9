/*
 * Builds small command trees in memory, runs the command linter on them and checks what it finds.
 * Most tests start from Tree, whose root owns the commands and writes to a string stream. The
 * linter is handed only the lint command, yet its findings cover the whole tree, in a map keyed by
 * each command's use string. The last two tests cover how a vocabulary is decoded.
 */
#include "runtime/plugin/lint/lint.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vuvedu::runtime::plugin::lint {
namespace {

using cli::Command;

// Kept small on purpose, so that server, watch, wide, quiet and all fall outside it while get,
// list, verbose and output pass.
constexpr std::string_view kWords = R"(nouns: [cluster, plugin]
verbs: [get, list]
global-flags: [verbose]
command-flags: [output, help]
)";

// root `cluster` (persistent: verbose, server) with children get, list, watch, lint and help.
struct Tree {
  // Flags of one type share a variable, because these tests check flag names and never parse a
  // command line.
  std::string s;
  bool b;
  int32_t v;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  Command* lint_cmd;
  Command* get;
  std::ostringstream out;

  explicit Tree(std::string root_use = "cluster") {
    root->use = root_use;
    root->SetOut(&out);
    root->PersistentFlags().Int32Var(&v, "verbose", 0, "");
    root->PersistentFlags().StringVar(&s, "server", "", "");
    get = Add("get NAME");
    get->Flags().StringVarP(&s, "output", "o", "", "");
    get->Flags().BoolVar(&b, "watch", false, "");
    get->Flags().BoolVar(&b, "wide", false, "");
    get->Flags().BoolVar(&b, "quiet", false, "");
    Add("list")->Flags().BoolVar(&b, "all", false, "");
    Add("watch");
    Add("help [command]");
    lint_cmd = Add("lint");
    lint_cmd->Flags().BoolVar(&b, "strict", false, "");
  }
  // The root takes ownership; the returned pointer stays usable for as long as the root lives.
  Command* Add(std::string use) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    return root->AddCommand(std::move(c));
  }
  // Returns the findings by value, since the runner ends with this call. Run's verdict is dropped
  // here.
  Results Lint() {
    auto runner = NewCommandLinter(lint_cmd, kWords);
    EXPECT_TRUE(runner);
    runner->Run();
    return runner->results();
  }
};

// The persistent server flag reaches the children too but is reported once, under the root. An
// unknown command such as watch is listed under its parent, and the commands help and lint pass
// although kWords lacks them. Flags come out by name, not in the order they were declared.
TEST(Lint, ReportsTermsAndFlagsOnce) {
  Tree tree("vuvedu");
  EXPECT_EQ(tree.Lint(), (Results{{"vuvedu",
                                   {"unknown top-level term vuvedu, expected standard noun",
                                    "unknown subcommand term watch, expected standard term",
                                    "unexpected global flag server, expected standard flag"}},
                                  {"get NAME",
                                   {"unexpected flag quiet, expected standard flag",
                                    "unexpected flag watch, expected standard flag",
                                    "unexpected flag wide, expected standard flag"}},
                                  {"list", {"unexpected flag all, expected standard flag"}}}));
}

// On the root the annotation silences the complaint about the term watch, but not the check of its
// global flags: server is still reported, even with its own annotation. For a command's flag the
// key alone counts, so wide is skipped with an empty value list.
TEST(Lint, NoLintAnnotations) {
  Tree tree;
  tree.root->annotations["no-lint"] = "";
  ASSERT_TRUE(tree.get->Flags().SetAnnotation("watch", "no-lint", {"true"}));
  ASSERT_TRUE(tree.get->Flags().SetAnnotation("wide", "no-lint", {}));
  ASSERT_TRUE(tree.root->PersistentFlags().SetAnnotation("server", "no-lint", {"true"}));
  Results results = tree.Lint();
  EXPECT_EQ(results["cluster"],
            std::vector<std::string>{"unexpected global flag server, expected standard flag"});
  EXPECT_EQ(results["get NAME"],
            std::vector<std::string>{"unexpected flag quiet, expected standard flag"});
}

TEST(Lint, ACleanTreePassesAndPrintsNothing) {
  Command root;
  std::ostringstream out;
  root.use = "plugin";
  root.SetOut(&out);
  auto get = std::make_unique<Command>();
  get->use = "get";
  std::string o;
  get->Flags().StringVar(&o, "output", "", "");
  root.AddCommand(std::move(get));
  auto lint = std::make_unique<Command>();
  lint->use = "lint";
  Command* lint_cmd = root.AddCommand(std::move(lint));
  auto runner = NewCommandLinter(lint_cmd, kWords);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->Run());
  EXPECT_EQ(out.str(), "");
}

TEST(Lint, OutputIsATableEndedByDashes) {
  Tree tree;
  auto runner = NewCommandLinter(tree.lint_cmd, kWords);
  ASSERT_TRUE(runner);
  EXPECT_FALSE(runner->Run());
  runner->Output();
  // The stream was set on the root only; the linter reaches it through the lint command.
  const std::string out = tree.out.str();
  EXPECT_TRUE(out.starts_with("COMMAND")) << out;
  EXPECT_NE(out.find("unknown subcommand term watch, expected standard term"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n---\n")) << out;
}

// A mapping stands where a list is expected. The constructor itself prints the decoding error, so
// the caller has only to check the result.
TEST(Lint, UndecodableVocabulary) {
  Tree tree;
  auto runner = NewCommandLinter(tree.lint_cmd, "nouns: {a: 1}");
  ASSERT_FALSE(runner);
  EXPECT_TRUE(tree.out.str().starts_with("Unmarshal: ")) << tree.out.str();
}

TEST(Lint, EmbeddedVocabularyDecodes) {
  auto terms = LoadPluginWords(EmbeddedVocabulary());
  ASSERT_TRUE(terms) << terms.error().message();
  EXPECT_FALSE(terms->verbs.empty());
  EXPECT_EQ(std::find(terms->nouns.begin(), terms->nouns.end(), "vuvedu"), terms->nouns.end());
}

}  // namespace
}  // namespace vuvedu::runtime::plugin::lint
