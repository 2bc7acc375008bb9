/*
 * Turns pod log options into a GET on the pod's log subresource and hands the response on as a
 * stream. Both entry points build the same request through one helper and differ only in delivery:
 * one returns a stream to read from, the other passes the data and the end status to callbacks.
 */
#include "platform/kube/logs.h"

namespace vuvedu::kube {

namespace {

Request LogRequest(const RestClient& rest, const std::string& ns, const std::string& pod,
                   const PodLogOptions& o) {
  Request r = rest.Get();
  r.Namespace(ns).Resource("pods").Name(pod).SubResource("log");
  // Options left at their defaults add no parameter, which leaves the choice to the server.
  if (!o.container.empty()) r.Param("container", o.container);
  if (o.follow) r.Param("follow", "true");
  if (o.previous) r.Param("previous", "true");
  if (o.timestamps) r.Param("timestamps", "true");
  // Numeric options are tested for presence, not value, so an explicit zero is sent: tail_lines =
  // 0 becomes tailLines=0.
  if (o.since_seconds) r.Param("sinceSeconds", std::to_string(*o.since_seconds));
  if (!o.since_time.empty()) r.Param("sinceTime", o.since_time);
  if (o.tail_lines) r.Param("tailLines", std::to_string(*o.tail_lines));
  if (o.limit_bytes) r.Param("limitBytes", std::to_string(*o.limit_bytes));
  return r;
}

}  // namespace

errors::Result<std::unique_ptr<ByteStream>> StreamPodLogs(const context::Context& ctx,
                                                          const RestClient& rest,
                                                          const std::string& ns,
                                                          const std::string& pod,
                                                          const PodLogOptions& o) {
  return LogRequest(rest, ns, pod, o).Stream(ctx);
}

errors::Result<std::unique_ptr<StreamHandle>> StreamPodLogsTo(
    const context::Context& ctx, const RestClient& rest, const std::string& ns,
    const std::string& pod, const PodLogOptions& options,
    std::function<bool(std::string_view)> on_data,
    std::function<void(const errors::Status&)> on_end) {
  return LogRequest(rest, ns, pod, options).StreamTo(ctx, std::move(on_data), std::move(on_end));
}

}  // namespace vuvedu::kube
