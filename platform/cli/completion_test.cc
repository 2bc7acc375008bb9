#include "platform/cli/completion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cli/args.h"

namespace vuvedu::platform::cli {
namespace {

std::unique_ptr<Command> Toy(std::string* server, int* amount, std::string* menu) {
  auto root = std::make_unique<Command>();
  root->use = "zoo";
  root->PersistentFlags().StringVarP(server, "server", "s", "", "Zoo server");
  auto animal = std::make_unique<Command>();
  animal->use = "animal";
  animal->aliases = {"a"};
  animal->short_description = "Manage animals";
  auto feed = std::make_unique<Command>();
  feed->use = "feed NAME";
  feed->short_description = "Feed an animal";
  feed->valid_args = {"leo", "lola"};
  feed->Flags().IntVarP(amount, "amount", "n", 1, "How much food");
  feed->Flags().StringVarP(menu, "menu", "m", "", "Menu file");
  EXPECT_TRUE(feed->Flags().SetAnnotation("menu", kBashCompFilenameExt, {"json", "yaml"}));
  feed->run = [](Command&, const Args&) -> errors::Status { return {}; };
  animal->AddCommand(std::move(feed));
  root->AddCommand(std::move(animal));
  auto hidden = std::make_unique<Command>();
  hidden->use = "secret";
  hidden->hidden = true;
  hidden->run = [](Command&, const Args&) -> errors::Status { return {}; };
  root->AddCommand(std::move(hidden));
  return root;
}

// Completes `line` (the last word being completed) with the generated script in a real bash,
// in a directory holding the files menu.json, menu.txt, menu.yaml and the directory menus.
std::string BashComplete(const std::string& script, const std::string& words) {
  auto dir =
      std::filesystem::temp_directory_path() / ("cli-completion-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "menus");
  for (const char* f : {"menu.json", "menu.txt", "menu.yaml"}) std::ofstream(dir / f) << "{}";
  std::ofstream(dir / "script.sh") << script;
  std::string cmd =
      "cd " + dir.string() + " && bash -c 'source script.sh; COMP_WORDS=(" + words +
      "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); __zoo_start; echo \"${COMPREPLY[*]}\"'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(Completion, BashScriptCompletesCommandsFlagsAndCustomWords) {
  std::string server;
  int amount;
  std::string menu;
  auto root = Toy(&server, &amount, &menu);
  std::ostringstream script;
  const std::string custom =
      "__zoo_custom_func() {\n"
      "    case ${last_command} in\n"
      "        zoo_animal) COMPREPLY=( custom-$cur ) ;;\n"
      "    esac\n"
      "}";
  ASSERT_TRUE(GenBashCompletion(*root, script, custom));
  struct Case {
    std::string words;
    std::string reply;
  };
  const Case cases[] = {
      {"zoo \"\"", "animal\n"},
      {"zoo a f", "feed\n"},
      {"zoo -s x animal feed l", "leo lola\n"},
      {"zoo animal feed --a", "--amount\n"},
      {"zoo animal x", "custom-x\n"},
      {"zoo --server \"\"", "\n"},
      {"zoo animal feed --menu m", "menu.json menu.yaml menus\n"},
      {"zoo animal feed -m menu.y", "menu.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(BashComplete(script.str(), c.words), c.reply);
  }
}

TEST(Completion, OtherShellsListTheVisibleTree) {
  std::string server;
  int amount;
  std::string menu;
  auto root = Toy(&server, &amount, &menu);
  std::ostringstream zsh, fish, ps;
  ASSERT_TRUE(GenZshCompletion(*root, zsh));
  ASSERT_TRUE(GenFishCompletion(*root, fish));
  ASSERT_TRUE(GenPowerShellCompletion(*root, ps));
  EXPECT_TRUE(zsh.str().starts_with("#compdef zoo\n"));
  EXPECT_NE(fish.str().find("-a 'feed' -d 'Feed an animal'"), std::string::npos);
  EXPECT_NE(fish.str().find("-l 'server' -r -d 'Zoo server'"), std::string::npos);
  EXPECT_NE(ps.str().find("'zoo_animal' = @(@('feed', 'Feed an animal'))"), std::string::npos);
  for (const std::string& s : {zsh.str(), fish.str(), ps.str()}) {
    EXPECT_EQ(s.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vuvedu::platform::cli
