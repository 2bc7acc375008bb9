/*
 * Turns label names into metric label names and serves a registry as text over HTTP. The two
 * functions are independent and keep no state between calls.
 */
#include "util/metrics/metrics.h"

#include "platform/metrics/text.h"
#include "util/log/log.h"

namespace vuvedu::util::metrics {

namespace {

bool KeepsLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// How many continuation bytes follow a UTF-8 lead byte; 0 for anything else.
int ContinuationBytes(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 1;
  if (c >= 0xE0 && c <= 0xEF) return 2;
  if (c >= 0xF0 && c <= 0xF4) return 3;
  return 0;
}

}  // namespace

std::vector<std::string> NormalizeLabels(std::string_view prefix,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string label(prefix);
    label += '_';
    int pending = 0;  // continuation bytes of the character being replaced
    for (unsigned char c : name) {
      // Skips the rest of a character already replaced: "é" is C3 A9, where C3 yields "_" and A9
      // nothing. A continuation byte with none pending gets its own "_".
      if (pending > 0 && (c & 0xC0) == 0x80) {
        --pending;
        continue;
      }
      // Set anew for each byte kept or replaced, so a truncated character does not swallow the
      // ASCII letter after it.
      pending = ContinuationBytes(c);
      label += KeepsLabelChar(c) ? static_cast<char>(c) : '_';
    }
    out.push_back(std::move(label));
  }
  return out;
}

httpserver::Handler ExpositionHandler(std::weak_ptr<const vuvedu::metrics::Registry> registry) {
  return [registry](const httpserver::Request&, httpserver::Response& response) {
    // The handler does not keep the registry alive between requests; the lock holds it only while
    // one is answered.
    auto reg = registry.lock();
    if (!reg) {
      response.status = 503;
      return;
    }
    auto gathered = reg->Gather();
    if (gathered.err) {
      log::Errorf("Failed to gather metrics: %v", gathered.err->message());
      response.status = 500;
      response.body = "failed to gather metrics: " + gathered.err->message() + "\n";
      return;
    }
    response.header["Content-Type"] = {std::string(vuvedu::metrics::kTextContentType)};
    response.body = vuvedu::metrics::ExpositionText(gathered.families);
  };
}

}  // namespace vuvedu::util::metrics
