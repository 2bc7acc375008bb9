#include "cmd/plugin/vuvedu/entry.h"

#include <gtest/gtest.h>

namespace vuvedu::plugin {
namespace {

TEST(CustomVuveDUVersionCommand, RenamesEveryMention) {
  auto version = std::make_unique<cli::Command>();
  version->use = "version";
  version->short_description = "Print version information";
  version->example = "  # Print the full version of client and server to stdout\n  vuvedu version";
  bool client = false;
  version->Flags().BoolVar(&client, "client", false, "client version only (no server required)");
  auto renamed = CustomVuveDUVersionCommand(std::move(version));
  EXPECT_EQ(renamed->Name(), "server-version");
  EXPECT_EQ(renamed->short_description, "Print server-version information");
  EXPECT_EQ(renamed->example,
            "  # Print the full server-version of client and server to stdout\n"
            "  vuvedu server-version");
  EXPECT_NE(renamed->Flags().Lookup("client"), nullptr);
}

TEST(Descriptor, IsThePluginsIdentity) {
  EXPECT_EQ(Descriptor().name, "vuvedu");
  EXPECT_EQ(Descriptor().description, "VuveDU instance operations");
  EXPECT_EQ(Descriptor().group, "Manage");
}

}  // namespace
}  // namespace vuvedu::plugin
