/*
 * Mounts the endpoints on a fresh mux for each root path and asks it directly, without a network,
 * for the document and the page. The document is fetched twice to show that it is kept.
 */
#include "util/swagger/swagger.h"

#include <gtest/gtest.h>

namespace vuvedu::swagger {
namespace {

httpserver::Response Get(const httpserver::ServeMux& mux, std::string path) {
  httpserver::Request request{.method = "GET", .target = path, .path = path};
  httpserver::Response response;
  mux.Serve(request, response);
  return response;
}

// The document and the page sit beside each other; the page's URLs carry the root path while
// the routes themselves do not, and neither is framed by other sites.
TEST(SwaggerTest, DocumentAndPage) {
  for (std::string root : {"", "vorn", "/vorn/"}) {
    SCOPED_TRACE("root path " + root);
    httpserver::ServeMux mux;
    // Counts calls of the document callback, which captures it by reference; it starts at zero for
    // each root path.
    int made = 0;
    ServeSwaggerUI(
        mux, [&] { return ++made, std::string(R"({"swagger":"2.0"})"); }, "/swagger-ui", root);
    for (int i = 0; i < 2; ++i) {
      auto doc = Get(mux, "/swagger.json");
      EXPECT_EQ(doc.status, 200);
      EXPECT_EQ(doc.body, R"({"swagger":"2.0"})");
      EXPECT_EQ(doc.header["X-Frame-Options"], std::vector<std::string>{"DENY"});
      EXPECT_EQ(doc.header["Content-Security-Policy"],
                std::vector<std::string>{"frame-ancestors 'none'"});
    }
    EXPECT_EQ(made, 1);

    auto page = Get(mux, "/swagger-ui");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header["Content-Type"], std::vector<std::string>{"text/html; charset=utf-8"});
    EXPECT_EQ(page.header["X-Frame-Options"], std::vector<std::string>{"DENY"});
    EXPECT_NE(page.body.find("<title>API Documentation</title>"), std::string::npos);
    // Both non-empty spellings come out as "/vorn", since joining drops surplus slashes; an empty
    // root adds no element, giving "/swagger.json".
    const std::string prefix = root.empty() ? "" : "/vorn";
    EXPECT_NE(page.body.find("spec-url=\"" + prefix + "/swagger.json\""), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("src=\"" + prefix + "/assets/scripts/redoc.standalone.js\""),
              std::string::npos);
    // The page is mounted as an exact path, so a path below it finds no handler.
    EXPECT_EQ(Get(mux, "/swagger-ui/x").status, 404);
  }
}

}  // namespace
}  // namespace vuvedu::swagger
