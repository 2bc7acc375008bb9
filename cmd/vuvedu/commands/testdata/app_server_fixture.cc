/*
 * Prepares the child program and the version call, loads the guestbook application into `app_`,
 * and applies patches to a JSON copy of an application. ServeApp takes `mu_` only for the final
 * assignment, once the document has parsed. Neither SetUp starts the server, so a derived fixture
 * can still add handlers.
 */
#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"

#include <cstdlib>

namespace vuvedu::commands {

void CommandServerTest::SetUp() {
  ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
  program_ = std::make_unique<e2e::Program>();
  ServeVersion(harness_.registry());
}

void AppServerTest::SetUp() {
  CommandServerTest::SetUp();
  ServeApp(json::object());
}

errors::Result<v1alpha1::Application> ApplyPatch(const v1alpha1::Application& app,
                                                 const appsvc::ApplicationPatchRequest& req) {
  nlohmann::json doc = codec::ToJSONValue(app);
  try {
    if (req.patch_type == "merge") {
      doc.merge_patch(nlohmann::json::parse(req.patch));
    } else if (req.patch_type == "json" || req.patch_type.empty()) {
      // Malformed patch text and a failed operation, such as a "test" that does not match, both
      // throw and end as kAborted.
      doc = doc.patch(nlohmann::json::parse(req.patch));
    } else {
      return errors::Fail(errors::Error(errors::Code::kInvalidArgument, "unknown patch type"));
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Error(errors::Code::kAborted, e.what()));
  }
  return codec::FromJSONValue<v1alpha1::Application>(doc);
}

void AppServerTest::ServeApp(const json& patch) {
  json doc = json::parse(ReadAll(TestdataPath("guestbook.json")));
  doc.merge_patch(patch);
  auto app = codec::FromJSON<v1alpha1::Application>(doc.dump());
  // A failure returns from ServeApp only, leaving `app_` as it was; callers must check for it
  // themselves.
  ASSERT_TRUE(app) << app.error().message();
  std::lock_guard lock(mu_);
  app_ = *app;
}

e2e::Result CommandServerTest::Run(std::vector<std::string> args, const std::string& input) {
  args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
  return program_->Run(args, {{"TZ", "UTC"}}, input);
}

}  // namespace vuvedu::commands
