/*
 * Runs the Markdown generator on small command trees and checks what it leaves on disk. One test
 * writes a tree with a visible, a hidden and a built-in help command into a temporary directory,
 * then compares the file list and the full text of one page. The other expects a failure for a
 * directory that does not exist.
 */
#include "platform/cli/markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vuvedu::platform::cli {
namespace {

TEST(Markdown, OneFilePerAvailableCommandWithLinks) {
  std::string server;
  auto root = std::make_unique<Command>();
  root->use = "zoo";
  root->short_description = "Runs a zoo";
  root->disable_auto_gen_tag = true;
  root->PersistentFlags().StringVar(&server, "server", "", "Zoo server");
  auto feed = std::make_unique<Command>();
  feed->use = "feed NAME";
  feed->short_description = "Feed an animal";
  feed->example = "zoo feed leo";
  feed->run = [](Command&, const Args&) -> errors::Status { return {}; };
  root->AddCommand(std::move(feed));
  auto secret = std::make_unique<Command>();
  secret->use = "secret";
  secret->hidden = true;
  secret->run = [](Command&, const Args&) -> errors::Status { return {}; };
  root->AddCommand(std::move(secret));
  // Adds the help command, so the file list below also shows that it gets no page.
  root->InitDefaultHelpCmd();

  // The process id keeps parallel runs from writing to, and removing, the same directory.
  auto dir = std::filesystem::temp_directory_path() / ("cli-md-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  MarkdownOptions options;
  options.link_handler = [](std::string_view f) { return "docs/" + std::string(f); };
  ASSERT_TRUE(GenMarkdownTree(*root, dir.string(), options));

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"zoo.md", "zoo_feed.md"}));

  std::ifstream in(dir / "zoo_feed.md");
  std::stringstream text;
  text << in.rdbuf();
  // The Synopsis repeats the short description because `feed` has no long one. The link target
  // comes from the handler, and no generator tag follows because the root turned it off.
  EXPECT_EQ(text.str(),
            "## zoo feed\n\nFeed an animal\n\n### Synopsis\n\nFeed an animal\n\n"
            "```\nzoo feed NAME [flags]\n```\n\n"
            "### Examples\n\n```\nzoo feed leo\n```\n\n"
            "### Options\n\n```\n  -h, --help   help for feed\n```\n\n"
            "### Options inherited from parent commands\n\n```\n"
            "      --server string   Zoo server\n```\n\n"
            "### SEE ALSO\n\n* [zoo](docs/zoo.md)\t - Runs a zoo\n\n");
  std::filesystem::remove_all(dir);
}

TEST(Markdown, MissingDirectoryIsAnError) {
  Command root;
  root.use = "zoo";
  EXPECT_FALSE(GenMarkdownTree(root, "/nonexistent/dir/for/docs"));
}

}  // namespace
}  // namespace vuvedu::platform::cli
