// The API documentation endpoints: the OpenAPI document of the REST gateway and a reference
// page that renders it with the viewer script of the static UI assets.
//
//   swagger::ServeSwaggerUI(mux, [] { return OpenAPIDocument(methods); }, "/swagger-ui", root);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/httpserver/httpserver.h"

namespace vuvedu::swagger {

// Mounts, with D the parent directory of `page_path` ("/" for "/swagger-ui"):
// - D joined with "swagger.json": the document, made by `document` on the first request and
//   kept;
// - `page_path`: the page ("text/html; charset=utf-8"), rendered now, titled "API
//   Documentation", loading the document from D + `root_path` + "swagger.json" and the viewer
//   from D + `root_path` + "assets/scripts/redoc.standalone.js" (the page renders only when
//   the static assets supply that script).
// Both are exact paths, and both answer with "X-Frame-Options: DENY" and
// "Content-Security-Policy: frame-ancestors 'none'".
void ServeSwaggerUI(httpserver::ServeMux& mux, std::function<std::string()> document,
                    std::string_view page_path, std::string_view root_path);

// The page for the two URLs (exposed for tests).
std::string ReferencePage(std::string_view spec_url, std::string_view script_url);

}  // namespace vuvedu::swagger
