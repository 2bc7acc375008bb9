/*
 * Tests the parts of the plugin's start-up that can run without a process of their own: the
 * renamed version command, the attached command families and the descriptor. The family test
 * compares what a command says before and after Load, so a listing text that drifts from the built
 * command fails here.
 */
#include "cmd/plugin/vuvedu/entry.h"

#include <gtest/gtest.h>

#include "cmd/plugin/vuvedu/instance/instance.h"

namespace vuvedu::plugin {
namespace {

TEST(CustomVuveDUVersionCommand, RenamesEveryMention) {
  auto version = std::make_unique<cli::Command>();
  version->use = "version";
  version->short_description = "Print version information";
  version->example = "  # Print the full version of client and server to stdout\n  vuvedu version";
  bool client = false;
  version->Flags().BoolVar(&client, "client", false, "client version only (no server required)");
  // Ownership passes to the function and comes back, so version is empty from here on.
  auto renamed = CustomVuveDUVersionCommand(std::move(version));
  EXPECT_EQ(renamed->Name(), "server-version");
  EXPECT_EQ(renamed->short_description, "Print server-version information");
  EXPECT_EQ(renamed->example,
            "  # Print the full server-version of client and server to stdout\n"
            "  vuvedu server-version");
  // Renaming edits texts only; the flags declared before it must still be found.
  EXPECT_NE(renamed->Flags().Lookup("client"), nullptr);
}

// Each family is listed by what its stand-in says until it is built: what it says must be what
// the built command says.
TEST(SetVuveDUCommands, FamiliesAreListedAsTheyAreBuilt) {
  cli::Command root;
  root.use = "vuvedu";
  SetVuveDUCommands(root);
  std::vector<std::string> names;
  for (cli::Command* c : root.Children()) {
    names.push_back(c->Name());
    // Copied before Load, because building the command may overwrite these fields in place.
    std::vector<std::string> listed = {c->use, c->short_description, c->hidden ? "hidden" : ""};
    listed.insert(listed.end(), c->aliases.begin(), c->aliases.end());
    c->Load();
    std::vector<std::string> built = {c->use, c->short_description, c->hidden ? "hidden" : ""};
    built.insert(built.end(), c->aliases.begin(), c->aliases.end());
    EXPECT_EQ(listed, built);
  }
  // Changes whenever a family is added or removed; completion and server-version are counted too.
  EXPECT_EQ(names.size(), 17u);  // admin included
  // Main attaches this family itself, outside SetVuveDUCommands, so its texts are compared with
  // the literals used there.
  auto instance = instance::NewInstanceCommand();
  EXPECT_EQ(instance->use, "instance");
  EXPECT_EQ(instance->short_description, "Vuvedu Instance Operations");
}

TEST(Descriptor, IsThePluginsIdentity) {
  EXPECT_EQ(Descriptor().name, "vuvedu");
  EXPECT_EQ(Descriptor().description, "VuveDU instance operations");
  EXPECT_EQ(Descriptor().group, "Manage");
}

}  // namespace
}  // namespace vuvedu::plugin
