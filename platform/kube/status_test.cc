/*
 * Checks that errors built from API server answers can be told apart by reason, also after
 * wrapping, and that their message texts come out as expected. A table pairs each reason and HTTP
 * code with its predicate; the cases after it cover answers without a reason or without a Status
 * body.
 */
#include "platform/kube/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::kube {
namespace {

TEST(StatusTest, ReasonsClassifyThroughWrapping) {
  struct Case {
    std::string reason;
    int code;
    bool (*is)(const errors::Error&);
  };
  // AlreadyExists and Conflict share 409, Gone and Expired share 410, so the code alone does not
  // name the reason.
  const Case cases[] = {
      {"NotFound", 404, IsNotFound},
      {"AlreadyExists", 409, IsAlreadyExists},
      {"Conflict", 409, IsConflict},
      {"Forbidden", 403, IsForbidden},
      {"Unauthorized", 401, IsUnauthorized},
      {"Invalid", 422, IsInvalid},
      {"Gone", 410, IsGone},
      {"Expired", 410, IsResourceExpired},
      {"BadRequest", 400, IsBadRequest},
      {"MethodNotAllowed", 405, IsMethodNotSupported},
      {"Timeout", 504, IsTimeout},
      {"TooManyRequests", 429, IsTooManyRequests},
      {"InternalError", 500, IsInternalError},
      {"ServiceUnavailable", 503, IsServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto err = ErrorFromStatus(StatusBody(c.code, c.reason, "boom"), c.code);
    EXPECT_EQ(err.message(), "boom");
    EXPECT_TRUE(c.is(errors::Wrap(err, "failed to get thing")));
    // Expired comes back from ReasonOf as "Gone", although IsResourceExpired still accepts the
    // error.
    EXPECT_EQ(ReasonOf(err), c.reason == "Expired" ? "Gone" : c.reason);
    if (c.reason != "NotFound") {
      EXPECT_FALSE(IsNotFound(err));
    }
  }
  // Without a reason the HTTP status decides; a body that is no Status keeps a short excerpt.
  EXPECT_TRUE(IsNotFound(ErrorFromStatus(nlohmann::json{{"kind", "Status"}}, 404)));
  // The body's trailing newline is missing from the expected excerpt.
  auto html = ErrorFromResponse(503, "<html>down</html>\n", "GET");
  EXPECT_TRUE(IsServiceUnavailable(html));
  EXPECT_EQ(html.message(),
            "the server is currently unable to handle the request (GET <html>down</html>)");
  EXPECT_EQ(NewNotFound("deployments.apps", "web").message(),
            R"(deployments.apps "web" not found)");
}

}  // namespace
}  // namespace vuvedu::kube
