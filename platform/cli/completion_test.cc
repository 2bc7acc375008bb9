#include "platform/cli/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// A private scratch directory, removed with the object.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cli-completion-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Names of the directory's entries, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path dir_;
};

// Runs `command` with /bin/sh in `dir` and returns its standard output.
std::string RunIn(const std::filesystem::path& dir, const std::string& command) {
  std::string cmd = "cd '" + dir.string() + "' && " + command;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Completes `words` (the last word being completed) with the generated script in a real bash,
// in a directory holding the files menu.json, menu.txt, menu.yaml and the directory menus.
std::string BashComplete(const std::string& script, const std::string& words) {
  Scratch scratch;
  std::filesystem::create_directories(scratch.dir() / "menus");
  for (const char* f : {"menu.json", "menu.txt", "menu.yaml"}) scratch.Write(f, "{}");
  scratch.Write("script.sh", script);
  return RunIn(scratch.dir(), "bash -c 'source script.sh; COMP_WORDS=(" + words +
                                  "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); __zoo_start; echo "
                                  "\"${COMPREPLY[*]}\"'");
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
  EXPECT_NE(fish.str().find("-a '\\'feed\\'' -d 'Feed an animal'"), std::string::npos);
  EXPECT_NE(fish.str().find("-l 'server' -r -d 'Zoo server'"), std::string::npos);
  EXPECT_NE(ps.str().find("'zoo_animal' = @(@('feed', 'Feed an animal'))"), std::string::npos);
  for (const std::string& s : {zsh.str(), fish.str(), ps.str()}) {
    EXPECT_EQ(s.find("secret"), std::string::npos);
  }
}

// Words a server or a file name could hold that a shell would run, expand or split.
const std::vector<std::string> kHostileWords = {
    "https://git.example/$(touch${IFS}RAN1)",
    "`touch RAN2`",
    "${HOME}",
    "menu*",
    "two  blanks",
    "it's",
    "say \"hi\"",
    "back\\slash",
    "a;touch RAN3",
    "-x",
};

std::string Lines(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += w + "\n";
  return text;
}

std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    size_t end = text.find(sep);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The tree of a tool whose `pick` command offers the hostile words itself (as plugin names
// found on disk would be) and whose custom function offers what a server answered (the file
// "answer" stands for the program it would run).
std::unique_ptr<Command> HostileTool() {
  auto root = std::make_unique<Command>();
  root->use = "zoo";
  auto pick = std::make_unique<Command>();
  pick->use = "pick";
  pick->valid_args = kHostileWords;
  pick->valid_args.push_back("new\nline");
  pick->run = [](Command&, const Args&) -> errors::Status { return {}; };
  root->AddCommand(std::move(pick));
  auto fetch = std::make_unique<Command>();
  fetch->use = "fetch";
  fetch->run = [](Command&, const Args&) -> errors::Status { return {}; };
  root->AddCommand(std::move(fetch));
  return root;
}

constexpr std::string_view kAnswerFunc =
    "__zoo_custom_func()\n"
    "{\n"
    "    local out\n"
    "    if out=$(cat answer 2>/dev/null); then __zoo_offer \"$out\"; fi\n"
    "}";

// Pressing TAB after `zoo pick ` and `zoo fetch ` offers each word as it stands, and what the
// shell inserts reads back as that word: nothing is run, expanded, globbed or split, in bash,
// in zsh (through its bash completion layer) and in fish. The directory holds files that the
// glob would match.
TEST(Completion, ServerWordsAreOfferedLiterallyInRealShells) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  auto root = HostileTool();
  std::ostringstream bash, zsh, fish;
  ASSERT_TRUE(GenBashCompletion(*root, bash, kAnswerFunc));
  ASSERT_TRUE(GenZshCompletion(*root, zsh, kAnswerFunc));
  ASSERT_TRUE(GenFishCompletion(*root, fish));
  scratch.Write("bash.sh", bash.str());
  scratch.Write("zsh.sh", zsh.str());
  scratch.Write("fish.fish", fish.str());
  scratch.Write("menu.json", "{}");
  scratch.Write("menu.yaml", "{}");
  // The server's answer: one word a line, and a line break inside a name makes two words.
  scratch.Write("answer", Lines(kHostileWords) + "line1\nline2\n");

  std::vector<std::string> answered = kHostileWords;
  answered.push_back("line1");
  answered.push_back("line2");

  // Bash: the completion function as bash calls it; each reply is then read back by bash as
  // the command line would read it.
  scratch.Write("bash-run.sh",
                "source ./bash.sh\n"
                "for line in 'zoo pick' 'zoo fetch'; do\n"
                "  read -r -a COMP_WORDS <<< \"$line\"; COMP_WORDS+=(''); "
                "COMP_CWORD=$((${#COMP_WORDS[@]}-1)); COMPREPLY=()\n"
                "  __zoo_start\n"
                "  for w in \"${COMPREPLY[@]}\"; do eval \"back=($w)\"; "
                "printf '%s\\0' \"${#back[@]}:${back[0]}\"; done\n"
                "  printf '#\\0'\n"
                "done\n");
  // Zsh: the handler that `complete` registered, run as the completion system runs it, with
  // compadd standing in for the line editor to show what would be inserted.
  scratch.Write("zsh-run.zsh",
                "autoload -Uz compinit && compinit -u -D\n"
                "source ./zsh.sh\n"
                "compadd() { while [[ $# -gt 0 && $1 != - ]]; do shift; done; shift; "
                "local a; for a in \"$@\"; do printf '%s\\0' \"1:$a\"; done }\n"
                "for line in 'zoo pick' 'zoo fetch'; do\n"
                "  words=(${=line} ''); CURRENT=${#words}; PREFIX=''; IPREFIX=''; QIPREFIX=''\n"
                "  ${=_comps[zoo]}\n"
                "  printf '#\\0'\n"
                "done\n");
  const auto files_before = scratch.Entries();
  struct Case {
    const char* shell;
    std::string command;
    std::vector<std::string> pick;  // what `zoo pick ` offers
  };
  std::vector<std::string> bash_pick = kHostileWords;  // a name with a line break is left out
  const Case cases[] = {
      {"bash", "bash --norc --noprofile bash-run.sh", bash_pick},
      {"zsh", "zsh -f zsh-run.zsh", bash_pick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto parts = SplitOn(RunIn(scratch.dir(), c.command), '\0');
    std::vector<std::vector<std::string>> offered(1);
    for (const auto& p : parts) {
      if (p.empty()) continue;
      if (p == "#") {
        offered.emplace_back();
        continue;
      }
      // "1:<word>": the reply reads back as exactly one word.
      ASSERT_TRUE(p.starts_with("1:")) << p;
      offered.back().push_back(p.substr(2));
    }
    ASSERT_GE(offered.size(), 2u);
    EXPECT_EQ(Sorted(offered[0]), Sorted(c.pick));
    EXPECT_EQ(Sorted(offered[1]), Sorted(answered));
    EXPECT_EQ(scratch.Entries(), files_before);
  }

  // Fish: its own completion of the command line.
  auto fish_out = RunIn(scratch.dir(),
                        "fish --no-config -c 'source fish.fish; complete -C \"zoo pick \"' | "
                        "tr '\\n' '\\0'");
  std::vector<std::string> fish_offered;
  for (const auto& p : SplitOn(fish_out, '\0')) {
    if (!p.empty()) fish_offered.push_back(p);
  }
  // A name with a line break comes out on two lines of `complete -C`.
  std::vector<std::string> fish_want = kHostileWords;
  fish_want.push_back("new");
  fish_want.push_back("line");
  EXPECT_EQ(Sorted(fish_offered), Sorted(fish_want));
  EXPECT_EQ(scratch.Entries(), files_before);
}

}  // namespace
}  // namespace vuvedu::platform::cli
