// The status badge: an SVG image of one application's health and sync status, or of the
// combined status of the applications of some projects, served without authentication at
// "/api/badge" for embedding in web pages. It says more than "Unknown" only while the settings
// switch badges on ("statusbadge.enabled").
//
//   auto badge = std::make_shared<badge::Handler>(app_clientset, &settings_mgr, "vorncd", {});
//   switcher.HandleURL("/api/badge", [badge](const auto& r, auto& w) { badge->ServeHTTP(r, w); });
//
// Query parameters (the first value of each counts, except "project"): "namespace" (default
// the control-plane namespace; one not enabled for applications shows "Not Found"), "name"
// (the application), "project" (repeatable: the combined status of their applications),
// "revision" and "keepFullRevision" ("true" in any case: show the last synced revision, cut to
// 7 characters unless kept whole), "width" (a decimal integer; one that is not a number is
// ignored) and "showAppName" ("true": a title row with the application's name). Names that are
// not valid Kubernetes names, and widths outside 77 (131 with "revision") to 10,000, answer a
// bare 400; every other problem still draws a badge ("Unknown", or "Not Found" for a missing
// application).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/httpserver/httpserver.h"

namespace vuvedu::kube {
class DynamicClient;
}
namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::server::badge {

// The colour of a health or sync status, as "rgb(r, g, b)".
std::string StatusColor(std::string_view status);

class Handler {
 public:
  Handler(std::shared_ptr<kube::DynamicClient> app_clientset,
          ::vuvedu::settings::SettingsManager* settings_mgr, std::string ns,
          std::vector<std::string> enabled_namespaces);

  void ServeHTTP(const httpserver::Request& request, httpserver::Response& response) const;

 private:
  std::shared_ptr<kube::DynamicClient> app_clientset_;
  ::vuvedu::settings::SettingsManager* settings_mgr_;
  std::string namespace_;
  std::vector<std::string> enabled_namespaces_;
};

}  // namespace vuvedu::server::badge
