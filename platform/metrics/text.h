// The text exposition format, version 0.0.4: what a scrape of "/metrics" answers.
//
//   # HELP vuvedu_app_info Information about application.
//   # TYPE vuvedu_app_info gauge
//   vuvedu_app_info{name="guestbook",namespace="vorncd"} 1
//
// A histogram series is written as its cumulative buckets (`_bucket` with the label "le", the
// last one "+Inf"), then `_sum` and `_count`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/registry.h"

namespace vuvedu::metrics {

// The content type of the text format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every family in the text format, in the order given.
std::string ExpositionText(const std::vector<MetricFamily>& families);
// Appends one family (nothing for a family without samples).
void AppendFamily(std::string& out, const MetricFamily& family);

// A label value as it stands between the quotes: backslash, double quote and line feed
// escaped as \\, \" and \n; bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);
// A help text: backslash and line feed escaped as \\ and \n; bytes that are not UTF-8 replaced
// by U+FFFD.
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace vuvedu::metrics
