/*
 * Answers two paths on a mux: one with a JSON document, the other with an HTML page that points a
 * viewer script at that document. ServeSwaggerUI renders the page once, while mounting, but leaves
 * the document to its first request. The root path goes only into the URLs inside the page, not
 * into the routes.
 */
#include "util/swagger/swagger.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/template/escape.h"

namespace vuvedu::swagger {

namespace {

// Joins path elements as a slash-separated path and cleans it ("/" + "vorn/" + "x" is
// "/vorn/x").
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  // Views into the arguments, which outlive the call; `out` copies them.
  std::vector<std::string_view> elements;
  for (std::string_view part : parts) {
    while (!part.empty()) {
      auto slash = part.find('/');
      std::string_view e = part.substr(0, slash);
      part = slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
      if (e.empty() || e == ".") continue;
      if (e == "..") {
        // At the root there is nothing to pop, so "/../x" gives "/x".
        if (!elements.empty()) elements.pop_back();
        continue;
      }
      elements.push_back(e);
    }
  }
  std::string out;
  for (auto e : elements) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

void NoFraming(httpserver::Response& response) {
  response.header["X-Frame-Options"] = {"DENY"};
  response.header["Content-Security-Policy"] = {"frame-ancestors 'none'"};
}

}  // namespace

std::string ReferencePage(std::string_view spec_url, std::string_view script_url) {
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "  <head>\n"
         "    <title>API Documentation</title>\n"
         "    <meta charset=\"utf-8\"/>\n"
         "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "    <style>body { margin: 0; padding: 0; }</style>\n"
         "  </head>\n"
         "  <body>\n"
         "    <redoc spec-url=\"" +
         tmpl::HTMLEscape(spec_url) +
         "\"></redoc>\n"
         "    <script src=\"" +
         tmpl::HTMLEscape(script_url) +
         "\"></script>\n"
         "  </body>\n"
         "</html>\n";
}

void ServeSwaggerUI(httpserver::ServeMux& mux, std::function<std::string()> document,
                    std::string_view page_path, std::string_view root_path) {
  // For "/docs/ui" this is "/docs/"; without a slash, npos + 1 wraps to 0 and the result is empty.
  std::string_view dir = page_path.substr(0, page_path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  struct Document {
    std::once_flag once;
    std::string text;
    std::function<std::string()> make;
  };
  // A once_flag can be neither copied nor moved, so the handler holds it through a pointer; shared
  // ownership keeps the state alive after this function returns.
  auto doc = std::make_shared<Document>();
  doc->make = std::move(document);
  mux.Handle(JoinPath({dir, "swagger.json"}),
             [doc](const httpserver::Request&, httpserver::Response& response) {
               // Concurrent first requests wait here for one call; if it throws, the flag stays
               // unset and the next request tries again.
               std::call_once(doc->once, [&] { doc->text = doc->make(); });
               NoFraming(response);
               response.header["Content-Type"] = {"application/json"};
               response.body = doc->text;
             });
  const std::string page =
      ReferencePage(JoinPath({dir, root_path, "swagger.json"}),
                    JoinPath({dir, root_path, "assets", "scripts", "redoc.standalone.js"}));
  mux.Handle(std::string(page_path),
             [page](const httpserver::Request&, httpserver::Response& response) {
               NoFraming(response);
               response.header["Content-Type"] = {"text/html; charset=utf-8"};
               response.body = page;
             });
}

}  // namespace vuvedu::swagger
