/*
 * Runs whole command lines against a small toy tree and compares what the handlers logged, what
 * the output and error streams hold, and which error came back. The fixture's handlers write to
 * its own fields, its flags are bound to those fields, and the streams set on the root catch the
 * output of the descendants too. Each test starts from a fresh fixture because the log and the
 * streams keep growing across runs on the same one. Initialisers are shared by the whole process,
 * so the test that registers one also clears it.
 */
#include "platform/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/cli/args.h"

namespace vuvedu::platform::cli {
namespace {

// A toy tool: `zoo [--server S] animal {list, feed NAME [--amount N]}` plus a hidden command.
struct Zoo {
  // Flags are bound to the addresses of `server` and `amount`, and the handlers capture `this`, so
  // a Zoo has to stay where it was constructed.
  std::string server;
  int amount = 0;
  // Handlers append in the order they run, so comparing the whole vector checks the order of the
  // hooks as well as their presence.
  std::vector<std::string> log;
  // Declared before `root` and thus destroyed after it, since the commands keep raw pointers to
  // both streams.
  std::ostringstream out, err;
  std::unique_ptr<Command> root;

  Zoo() {
    root = std::make_unique<Command>();
    root->use = "zoo";
    root->short_description = "Runs a zoo";
    root->PersistentFlags().StringVarP(&server, "server", "s", "", "Zoo server");
    root->persistent_pre_run = [this](Command& cmd, const Args&) -> errors::Status {
      // The hook belongs to the root but is handed the chosen command, so running feed logs "root
      // pre feed".
      log.push_back("root pre " + cmd.Name());
      return {};
    };
    root->SetOut(&out);
    root->SetErr(&err);

    auto animal = std::make_unique<Command>();
    animal->use = "animal";
    animal->aliases = {"animals", "a"};
    animal->short_description = "Manage animals";
    animal->persistent_pre_run = [this](Command&, const Args&) -> errors::Status {
      log.push_back("animal pre");
      return {};
    };

    auto list = std::make_unique<Command>();
    list->use = "list";
    list->short_description = "List animals";
    list->args = NoArgs;
    list->run = [this](Command& cmd, const Args&) -> errors::Status {
      log.push_back("list server=" + server);
      return {};
    };
    // The parent takes ownership here and leaves the local pointer null, so the child is set up
    // completely beforehand.
    animal->AddCommand(std::move(list));

    auto feed = std::make_unique<Command>();
    feed->use = "feed NAME";
    feed->short_description = "Feed an animal";
    feed->example = "  zoo animal feed leo --amount 2";
    feed->args = ExactArgs(1);
    feed->Flags().IntVarP(&amount, "amount", "n", 1, "How much food");
    feed->run = [this](Command& cmd, const Args& args) -> errors::Status {
      // Gives the error tests a failure that comes from the handler itself, after parsing and the
      // argument check have passed.
      if (args[0] == "ghost") return errors::Fail("no animal named {}", args[0]);
      log.push_back("feed " + args[0] + " " + std::to_string(amount));
      return {};
    };
    feed->post_run = [this](Command&, const Args&) -> errors::Status {
      log.push_back("feed post");
      return {};
    };
    animal->AddCommand(std::move(feed));
    root->AddCommand(std::move(animal));

    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->hidden = true;
    secret->run = [this](Command& cmd, const Args&) -> errors::Status {
      cmd.OutOrStdout() << "secret ran\n";
      return {};
    };
    root->AddCommand(std::move(secret));
  }

  // May be called repeatedly on one Zoo; the words are replaced each time, while the log and the
  // streams carry on from the previous run.
  errors::Status Run(std::vector<std::string> args) {
    root->SetArgs(std::move(args));
    return root->Execute();
  }
};

TEST(Command, RunsHooksFromRootDownAndInheritsPersistentFlags) {
  Zoo zoo;
  // Reaches animal through an alias and puts the root's flag after two subcommand names, between
  // the command and its argument. The flags must be taken out before ExactArgs(1) counts, leaving
  // just "leo".
  ASSERT_TRUE(zoo.Run({"animals", "feed", "--server", "z1", "leo", "-n", "4"}));
  EXPECT_EQ(zoo.log,
            (std::vector<std::string>{"root pre feed", "animal pre", "feed leo 4", "feed post"}));
  EXPECT_EQ(zoo.err.str(), "");
}

TEST(Command, FlagsBeforeTheSubcommandAreFound) {
  Zoo zoo;
  // The search for the subcommand has to know that -s takes a value; otherwise "z2" would be
  // looked up as a child of the root.
  ASSERT_TRUE(zoo.Run({"-s", "z2", "a", "list"}));
  EXPECT_EQ(zoo.log.back(), "list server=z2");
}

TEST(Command, InitializersRunOnlyForRealRuns) {
  int calls = 0;
  // The lambda holds a reference to the local `calls`, so it must be unregistered before this test
  // returns.
  Command::OnInitialize([&] { ++calls; });
  Zoo zoo;
  ASSERT_TRUE(zoo.Run({"animal", "list"}));
  ASSERT_TRUE(zoo.Run({"animal", "list", "--help"}));
  EXPECT_FALSE(zoo.Run({"animal", "list", "--bad"}));
  Command::ResetInitializers();
  // One call comes from the plain run. The help request and the line with the unknown flag stop
  // before the initialisers, so they add nothing.
  EXPECT_EQ(calls, 1);
}

TEST(Command, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"animal", "feed"}, "accepts 1 arg(s), received 0"},
      {{"animal", "feed", "ghost"}, "no animal named ghost"},
      {{"animal", "list", "x"}, "unknown command \"x\" for \"zoo animal list\""},
      {{"animal", "feed", "leo", "--amount"}, "flag needs an argument: --amount"},
      {{"anmal"}, "unknown command \"anmal\" for \"zoo\"\n\nDid you mean this?\n\tanimal\n"},
  };
  // A new Zoo for each case keeps the error stream limited to that case's message, which the
  // prefix check relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Zoo zoo;
    auto st = zoo.Run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The message is followed by one line break and then the usage. For "anmal" the message itself
    // ends in a line break, so a blank line appears before "Usage:".
    EXPECT_TRUE(zoo.err.str().starts_with("Error: " + c.error + "\nUsage:\n")) << zoo.err.str();
  }
}

TEST(Command, SilencedErrorsPrintNothing) {
  Zoo zoo;
  // Both switches are set on the root while feed is the command that fails, so this also shows
  // that the root's setting covers its descendants.
  zoo.root->silence_errors = true;
  zoo.root->silence_usage = true;
  EXPECT_FALSE(zoo.Run({"animal", "feed"}));
  EXPECT_EQ(zoo.err.str(), "");
}

TEST(Command, RequiredFlags) {
  Zoo zoo;
  Command* feed = zoo.root->Find({"animal", "feed"})->first;
  // The flag has a default of 1, yet that does not satisfy the requirement: it must be given on
  // the command line. "leo" passes the argument check, so the missing flag is what fails the run.
  ASSERT_TRUE(feed->MarkFlagRequired("amount"));
  auto st = zoo.Run({"animal", "feed", "leo"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "required flag(s) \"amount\" not set");
}

TEST(Command, HiddenCommandsRunButAreNotListed) {
  Zoo zoo;
  ASSERT_TRUE(zoo.Run({"secret"}));
  EXPECT_EQ(zoo.out.str(), "secret ran\n");
  // Empties the buffer so that the search below sees the help text alone and not the earlier
  // "secret ran".
  zoo.out.str("");
  ASSERT_TRUE(zoo.Run({}));
  EXPECT_EQ(zoo.out.str().find("secret"), std::string::npos);
}

TEST(Command, HelpGoldens) {
  struct Case {
    std::vector<std::string> args;
    std::string help;
  };
  // The same flag moves between sections: --server is under Flags for the root, which declares it,
  // and under Global Flags for descendants. Columns are aligned within each section, so --help has
  // different padding in each case. Names are padded to 11 and followed by a blank, which puts
  // "Manage animals" 12 columns after the start of "animal".
  const Case cases[] = {
      {{"--help"},
       "Runs a zoo\n"
       "\n"
       "Usage:\n"
       "  zoo [command]\n"
       "\n"
       "Available Commands:\n"
       "  animal      Manage animals\n"
       "  help        Help about any command\n"
       "\n"
       "Flags:\n"
       "  -h, --help            help for zoo\n"
       "  -s, --server string   Zoo server\n"
       "\n"
       "Use \"zoo [command] --help\" for more information about a command.\n"},
      {{"animal"},
       "Manage animals\n"
       "\n"
       "Usage:\n"
       "  zoo animal [command]\n"
       "\n"
       "Aliases:\n"
       "  animal, animals, a\n"
       "\n"
       "Available Commands:\n"
       "  feed        Feed an animal\n"
       "  list        List animals\n"
       "\n"
       "Flags:\n"
       "  -h, --help   help for animal\n"
       "\n"
       "Global Flags:\n"
       "  -s, --server string   Zoo server\n"
       "\n"
       "Use \"zoo animal [command] --help\" for more information about a command.\n"},
      {{"help", "animal", "feed"},
       "Feed an animal\n"
       "\n"
       "Usage:\n"
       "  zoo animal feed NAME [flags]\n"
       "\n"
       "Examples:\n"
       "  zoo animal feed leo --amount 2\n"
       "\n"
       "Flags:\n"
       "  -n, --amount int   How much food (default 1)\n"
       "  -h, --help         help for feed\n"
       "\n"
       "Global Flags:\n"
       "  -s, --server string   Zoo server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Zoo zoo;
    ASSERT_TRUE(zoo.Run(c.args));
    EXPECT_EQ(zoo.out.str(), c.help);
  }
}

TEST(Command, UsageFuncIsInheritedAndDisplayNameRenamesTheRoot) {
  Zoo zoo;
  zoo.root->annotations[std::string(kCommandDisplayNameAnnotation)] = "qmv zoo";
  zoo.root->SetUsageFunc([](const Command& cmd) { return "custom " + cmd.UseLine() + "\n"; });
  ASSERT_TRUE(zoo.Run({"animal", "feed", "-h"}));
  // The short description and a blank line still come from the default help; the inherited
  // function replaces just the usage part. The path starts with the display name, and " [flags]"
  // is added because feed's use line does not mention flags.
  EXPECT_EQ(zoo.out.str(), "Feed an animal\n\ncustom qmv zoo animal feed NAME [flags]\n");
}

TEST(Command, LazyChildrenAreBuiltOnlyWhenNeeded) {
  Zoo zoo;
  int built = 0;
  std::vector<std::string> loaded_log;
  // The initialisers follow the declaration order of LazyCommand's fields, as C++ requires. The
  // lambdas capture locals by reference, so no run may happen after this test's scope ends.
  Command* keeper = zoo.root->AddLazyCommand(
      {.use = "keeper", .short_description = "Manage keepers", .aliases = {"k"}, .build = [&] {
         ++built;
         auto cmd = std::make_unique<Command>();
         cmd->use = "keeper";
         cmd->short_description = "Manage keepers";
         cmd->aliases = {"k"};
         auto hire = std::make_unique<Command>();
         hire->use = "hire NAME";
         hire->args = ExactArgs(1);
         hire->run = [&](Command& c, const Args& args) -> errors::Status {
           loaded_log.push_back(c.CommandPath() + " " + args[0] + " server=" + zoo.server);
           return {};
         };
         cmd->AddCommand(std::move(hire));
         return cmd;
       }});
  keeper->WhenLoaded([&](Command& c) { loaded_log.push_back("loaded " + c.Name()); });

  // Help, another command, suggestions and unknown commands leave it unbuilt.
  zoo.root->SetArgs({"--help"});
  ASSERT_TRUE(zoo.root->Execute());
  EXPECT_THAT(zoo.out.str(), testing::HasSubstr("keeper      Manage keepers"));
  zoo.root->SetArgs({"animal", "list"});
  ASSERT_TRUE(zoo.root->Execute());
  zoo.root->SetArgs({"keep"});
  EXPECT_FALSE(zoo.root->Execute());
  EXPECT_THAT(zoo.err.str(), testing::HasSubstr("\tkeeper\n"));
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(keeper->Loaded());

  // A command line through it (by alias) builds it once, in place, with inherited flags.
  zoo.root->SetArgs({"k", "hire", "bob", "-s", "main"});
  ASSERT_TRUE(zoo.root->Execute());
  zoo.root->SetArgs({"keeper", "hire", "ann"});
  ASSERT_TRUE(zoo.root->Execute());
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(keeper->Loaded());
  EXPECT_THAT(loaded_log, testing::ElementsAre("loaded keeper", "zoo keeper hire bob server=main",
                                               testing::StartsWith("zoo keeper hire ann")));
  ASSERT_EQ(keeper->Commands().size(), 1u);
  EXPECT_EQ(keeper->Commands()[0]->Parent(), keeper);

  // Walking the tree builds what it reaches.
  int other = 0;
  zoo.root->AddLazyCommand({.use = "vet", .build = [&] {
                              ++other;
                              auto cmd = std::make_unique<Command>();
                              cmd->use = "vet";
                              cmd->run = [](Command&, const Args&) -> errors::Status { return {}; };
                              return cmd;
                            }});
  EXPECT_EQ(other, 0);
  auto copy = zoo.root->Clone();
  EXPECT_EQ(other, 1);
  for (Command* c : copy->Commands()) EXPECT_TRUE(c->Loaded());
}

TEST(Command, CloneCopiesTheSubtree) {
  Zoo zoo;
  Command* animal = zoo.root->Find({"animal"})->first;
  auto copy = animal->Clone();
  EXPECT_EQ(copy->Parent(), nullptr);
  EXPECT_EQ(copy->Commands().size(), 2u);
  // Commands() sorts by name, so index 0 is feed although list was added first.
  EXPECT_NE(copy->Commands()[0]->Flags().Lookup("amount"), nullptr);
  // The path begins at "animal" because the copy has no parent, whereas the original gives "zoo
  // animal feed".
  EXPECT_EQ(copy->Commands()[0]->CommandPath(), "animal feed");
}

}  // namespace
}  // namespace vuvedu::platform::cli
