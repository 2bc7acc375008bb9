// Pod logs as a stream.
//
//   auto logs = kube::StreamPodLogs(ctx, *rest, "ns", "web-0", {.follow = true, .timestamps =
//   true}); if (!logs) return logs.error();                 // NotFound for an unknown pod, ...
//   while (auto line = (*logs)->ReadLine(ctx)) {    // errors::Result<std::optional<std::string>>
//     if (!*line) break;                            // the stream ended
//     ...
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/kube/rest.h"

namespace vuvedu::kube {

struct PodLogOptions {
  std::string container;  // "" = the pod's only container
  bool follow = false;
  bool previous = false;
  bool timestamps = false;  // prefix each line with its RFC 3339 time and a blank
  std::optional<int64_t> since_seconds;
  std::string since_time;  // RFC 3339
  std::optional<int64_t> tail_lines;
  std::optional<int64_t> limit_bytes;
};

// Opens the log of a pod's container. Errors of the request (unknown pod, ambiguous container)
// come back here; the stream then delivers the text as the server sends it.
errors::Result<std::unique_ptr<ByteStream>> StreamPodLogs(const context::Context& ctx,
                                                          const RestClient& rest,
                                                          const std::string& ns,
                                                          const std::string& pod,
                                                          const PodLogOptions& options = {});

// The same log handed to `on_data` as it arrives (see Request::StreamTo).
errors::Result<std::unique_ptr<StreamHandle>> StreamPodLogsTo(
    const context::Context& ctx, const RestClient& rest, const std::string& ns,
    const std::string& pod, const PodLogOptions& options,
    std::function<bool(std::string_view)> on_data,
    std::function<void(const errors::Status&)> on_end);

}  // namespace vuvedu::kube
