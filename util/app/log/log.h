// The log fields that name an application or an application set in the log lines of the
// services and the reconciliation.
//
//   log::WithFields(applog::GetAppLogFields(app)).Warn("waitSync failed: timed out");
#pragma once

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/log/log.h"

namespace vuvedu::app::log {

// "application" (name), "app-namespace" and "project" (as stored).
::vuvedu::log::Fields GetAppLogFields(const ::vuvedu::application::v1alpha1::Application& app);
// "applicationSet" (name), "appSet-namespace" and "project" (its application template's).
::vuvedu::log::Fields GetAppSetLogFields(
    const ::vuvedu::application::v1alpha1::ApplicationSet& set);

}  // namespace vuvedu::app::log
