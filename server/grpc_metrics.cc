/*
 * Counts gRPC calls and messages per method and, when asked, times the calls. The constructor
 * builds the metric families, Register publishes them, and the interceptor updates them around
 * each call through shared pointers to the same objects. InitializeMetrics walks the method
 * registry to create the counters' series in advance, so it covers just the methods registered by
 * then. Label values are given by position, so each list must keep the order type, service,
 * method, with the status code last where there is one.
 */
#include "server/grpc_metrics.h"

#include <chrono>
#include <string>

namespace vuvedu::server {

namespace {

const std::vector<std::string> kMethodLabels = {"grpc_type", "grpc_service", "grpc_method"};

// Built from kMethodLabels so that the handled family stays in step with the other families when a
// label changes.
std::vector<std::string> WithCode() {
  auto labels = kMethodLabels;
  labels.push_back("grpc_code");
  return labels;
}

// InitializeMetrics creates one handled series per entry; a code left out of this list would show
// up only once a call had ended with it.
constexpr errors::Code kAllCodes[] = {errors::Code::kOK,
                                      errors::Code::kCanceled,
                                      errors::Code::kUnknown,
                                      errors::Code::kInvalidArgument,
                                      errors::Code::kDeadlineExceeded,
                                      errors::Code::kNotFound,
                                      errors::Code::kAlreadyExists,
                                      errors::Code::kPermissionDenied,
                                      errors::Code::kResourceExhausted,
                                      errors::Code::kFailedPrecondition,
                                      errors::Code::kAborted,
                                      errors::Code::kOutOfRange,
                                      errors::Code::kUnimplemented,
                                      errors::Code::kInternal,
                                      errors::Code::kUnavailable,
                                      errors::Code::kDataLoss,
                                      errors::Code::kUnauthenticated};

}  // namespace

std::string_view GRPCType(grpc::StreamKind kind) {
  switch (kind) {
    case grpc::StreamKind::kUnary:
      return "unary";
    case grpc::StreamKind::kClientStream:
      return "client_stream";
    case grpc::StreamKind::kServerStream:
      return "server_stream";
    case grpc::StreamKind::kBidiStream:
      return "bidi_stream";
  }
  // Reached only if `kind` holds none of the enumerators above. With no default case in the
  // switch, a compiler can warn when a new kind is not handled.
  return "unary";
}

ServerMetrics::ServerMetrics(bool handling_time_histogram)
    : started_(std::make_shared<::vuvedu::metrics::CounterVec>(
          "grpc_server_started_total", "Total number of RPCs started on the server.",
          kMethodLabels)),
      handled_(std::make_shared<::vuvedu::metrics::CounterVec>(
          "grpc_server_handled_total",
          "Total number of RPCs completed on the server, regardless of success or failure.",
          WithCode())),
      msg_received_(std::make_shared<::vuvedu::metrics::CounterVec>(
          "grpc_server_msg_received_total",
          "Total number of RPC stream messages received on "
          "the server.",
          kMethodLabels)),
      msg_sent_(std::make_shared<::vuvedu::metrics::CounterVec>(
          "grpc_server_msg_sent_total", "Total number of gRPC stream messages sent by the server.",
          kMethodLabels)) {
  // Without the histogram the pointer stays null, which Register and the interceptor both test.
  // The bounds are in seconds, from 5 ms to 10 s: a call of 30 ms is past 0.025 and so falls under
  // the 0.05 bound.
  if (handling_time_histogram) {
    handling_seconds_ = std::make_shared<::vuvedu::metrics::HistogramVec>(
        "grpc_server_handling_seconds",
        "Histogram of response latency (seconds) of gRPC that had been application-level handled "
        "by the server.",
        kMethodLabels,
        std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  }
}

errors::Status ServerMetrics::Register(::vuvedu::metrics::Registry& registry) const {
  using CollectorPtr = std::shared_ptr<const ::vuvedu::metrics::Collector>;
  // The vector gives the counters one common pointer type. The first failure is returned at once,
  // and the families after it are not tried.
  for (const CollectorPtr& c :
       std::vector<CollectorPtr>{started_, handled_, msg_received_, msg_sent_}) {
    if (auto st = registry.Register(c); !st) return st;
  }
  if (handling_seconds_) return registry.Register(handling_seconds_);
  return {};
}

grpc::ServerInterceptor ServerMetrics::Interceptor() const {
  // The lambda holds its own shared pointers instead of `this`, so it keeps working even if the
  // ServerMetrics object is destroyed before the server.
  return [started = started_, handled = handled_, received = msg_received_, sent = msg_sent_,
          seconds = handling_seconds_](grpc::ServerCall& call,
                                       const grpc::Next& next) -> errors::Status {
    const auto start = std::chrono::steady_clock::now();
    const grpc::MethodInfo& m = call.method();
    const std::string type(GRPCType(m.kind)), service(m.Service()), method(m.Name());
    const std::vector<std::string> labels = {type, service, method};
    // Counted before the call runs, so started minus handled gives the calls still in progress.
    started->Inc(labels);
    // Both hooks have to be in place before next() runs, or messages exchanged inside it would go
    // uncounted. They take copies of the labels so as not to depend on this frame.
    call.OnReceive([received, labels](const grpc::MessageView&) { received->Inc(labels); });
    call.OnSend([sent, labels] { sent->Inc(labels); });
    errors::Status st = next(call);
    // A successful status carries no error to take a code from, so OK is filled in here.
    const errors::Code code = st ? errors::Code::kOK : errors::CodeOf(st.error());
    handled->Inc({type, service, method, std::string(errors::CodeName(code))});
    // Measured after next() returns, so the time includes the inner interceptors and the method
    // itself.
    if (seconds) {
      seconds->Observe(
          labels, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return st;
  };
}

void ServerMetrics::InitializeMetrics(const grpc::Registry& registry) const {
  for (const std::string& name : registry.MethodNames()) {
    const grpc::MethodHandler* h = registry.Find(name);
    // A name without a handler has no kind or service to label, so it is passed over.
    if (h == nullptr) continue;
    const std::vector<std::string> labels = {std::string(GRPCType(h->info.kind)),
                                             std::string(h->info.Service()),
                                             std::string(h->info.Name())};
    // Adding zero creates a series without changing a count that is already there. Each method
    // gets 3 series here and 17 handled ones below, one per code, 20 in all; the histogram is left
    // to fill as calls arrive.
    started_->Add(labels, 0);
    msg_received_->Add(labels, 0);
    msg_sent_->Add(labels, 0);
    for (errors::Code code : kAllCodes) {
      handled_->Add({labels[0], labels[1], labels[2], std::string(errors::CodeName(code))}, 0);
    }
  }
}

}  // namespace vuvedu::server
