// Commands that edit an application's spec and send the changed application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's recorders patched_, patches_, updates_ and terminates_ grow through the whole
// test, so every index and size below depends on the order of the commands above it. Inserting a
// command that sends something shifts the later expectations.
TEST_F(AppOpsTest, EditingCommandsSendTheChangedApplication) {
  ServeApp({{"spec",
             {{"source", nullptr},
              {"sources",
               {{{"repoURL", "https://a"}, {"path", "a"}, {"name", "first"}},
                {{"repoURL", "https://b"}, {"path", "b"}, {"helm", {{"releaseName", "r"}}}}}}}}});
  // Three parameter settings go in but two come out: the two -p values share the name image and
  // count once, next to x from --helm-set.
  auto added = Run({"app", "add-source", "guestbook", "--repo", "https://c", "--path", "c",
                    "--helm-set", "x=y", "-p", "image=x", "-p", "image=z"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Application 'guestbook' updated successfully\n");
  ASSERT_EQ(patched_.size(), 1u);
  const auto& sources = patched_[0].spec.sources;
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[2].repo_url, "https://c");
  ASSERT_TRUE(sources[2].helm);
  EXPECT_EQ(sources[2].helm->parameters.size(), 2u);  // x from --helm-set, image once
  EXPECT_FALSE(sources[0].helm);
  EXPECT_EQ(patches_[0].validate, std::optional<bool>(true));

  // Each case must fail before anything is sent; the check further down that patched_ holds two
  // entries after the one successful removal covers this.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The served application keeps its two sources, since the addition above was recorded and not
  // served back. Position 3 is therefore one past the end, and with no selector at all the
  // position check is the one that answers.
  for (const Case& c : std::vector<Case>{
           {{}, 20, "Value of source-position must be greater than 0"},
           {{"--source-name", "first", "--source-position", "1"},
            20,
            "Only one of source-position and source-name can be specified."},
           {{"--source-name", "zzz"}, 1, "Unknown source name 'zzz'"},
           {{"--source-position", "3"}, 20, "Application does not have source at 3"}}) {
    std::vector<std::string> args = {"app", "remove-source", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // The answer n ends the command without a patch: patched_ still holds only the addition, or the
  // size check after the next command would see three.
  auto declined = Run(
      {"app", "remove-source", "guestbook", "--source-name", "first", "--prompts-enabled"}, "n\n");
  EXPECT_EQ(declined.out,
            "Are you sure you want to delete the source? [y/n]The command to delete the source was "
            "cancelled\n");
  // Position -1 stands for not given, so it may accompany a name, whereas position 1 with the same
  // name was refused above.
  auto removed = Run(
      {"app", "remove-source", "guestbook", "--source-name", "first", "--source-position", "-1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  ASSERT_EQ(patched_.size(), 2u);
  EXPECT_EQ(patched_[1].spec.sources.size(), 1u);
  EXPECT_EQ(patched_[1].spec.sources[0].repo_url, "https://b");
  // Removing a source leaves validate unset in the request, unlike add-source, which sends true,
  // and edit, which sends false.
  EXPECT_FALSE(patches_[1].validate);

  // From here the served spec has no list of sources. Both source commands must refuse it, and
  // patches_ stays at two entries.
  ServeApp({{"spec", {{"sources", nullptr}}}});
  auto single = Run({"app", "add-source", "guestbook", "--repo", "https://c"});
  EXPECT_EQ(single.status, 20);
  EXPECT_THAT(single.err, HasSubstr("Cannot add source: application guestbook does not have "
                                    "spec.sources defined"));
  EXPECT_THAT(Run({"app", "remove-source", "guestbook", "--source-position", "1"}).err,
              HasSubstr("Application does not have multiple sources configured"));
  EXPECT_EQ(patches_.size(), 2u);

  // Confirming a deletion goes through an update of the whole application, not a patch, so it
  // shows up in updates_ and leaves patches_ alone.
  auto confirmed = Run({"app", "confirm-deletion", "vorn/guestbook"});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].validate, std::optional<bool>(false));
  const auto& annotations = updates_[0].application->metadata.annotations;
  ASSERT_EQ(annotations.size(), 1u);
  // The value is the time of approval, so only its shape can be compared: a date, T, eight digits
  // or colons such as 12:34:56, and Z.
  EXPECT_THAT(annotations.at("zuzure.redodire.re/deletion-approved"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));

  // The patch text travels unchanged, with json as the type when none is named. The part before
  // the slash in vorn/guestbook becomes the namespace of the request.
  auto patched = Run({"app", "patch", "vorn/guestbook", "--patch", "[]"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  EXPECT_THAT(patched.out, HasSubstr("name: guestbook"));
  ASSERT_EQ(patches_.size(), 3u);
  EXPECT_EQ(patches_[2].patch, "[]");
  EXPECT_EQ(patches_[2].patch_type, "json");
  EXPECT_EQ(patches_[2].app_namespace, "vorn");

  auto terminated = Run({"app", "terminate-op", "vorn/guestbook"});
  EXPECT_EQ(terminated.out, "Application 'guestbook' operation terminating\n");
  ASSERT_EQ(terminates_.size(), 1u);
  EXPECT_EQ(terminates_[0].app_namespace, "vorn");
}

// The program is run directly here because the test has to set EDITOR. The sed pattern is anchored
// at the line end, so it only touches lines that finish in guestbook.
TEST_F(AppOpsTest, EditSendsTheEditedSpecWithoutValidation) {
  // The editor rewrites the path in the file it is given.
  auto run =
      program_->Run({"app", "edit", "guestbook", "--server", harness_.address(), "--plaintext"},
                    {{"EDITOR", "sed -i s/guestbook$/edited/"}});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(patched_.size(), 1u);
  EXPECT_EQ(patched_[0].spec.source->path, "edited");
  // Only what the editor changed travels: what others changed meanwhile stays.
  EXPECT_EQ(json::parse(patches_[0].patch),
            json::parse(R"([{"op":"add","path":"/spec/source/path","value":"edited"}])"));
  EXPECT_EQ(patches_[0].validate, std::optional<bool>(false));
}

}  // namespace
}  // namespace vuvedu::commands
