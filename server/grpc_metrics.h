// Request metrics of the gRPC server: calls started and handled, messages received and sent,
// per method (and, for handled calls, per status code), with an optional histogram of handling
// times. One set per server, registered on that server's metrics registry.
//
//   ServerMetrics m(/*handling_time_histogram=*/false);
//   registry.MustRegister(...);         // m.Register(metrics_registry)
//   grpc_registry.AddInterceptor(m.Interceptor());
//   m.InitializeMetrics(grpc_registry); // every method's counters exist at zero
#pragma once

#include <memory>
#include <string_view>

#include "platform/metrics/registry.h"
#include "platform/metrics/vec.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

class ServerMetrics {
 public:
  explicit ServerMetrics(bool handling_time_histogram);

  // Registers the families on `registry`; fails when a name is taken there already.
  errors::Status Register(::vuvedu::metrics::Registry& registry) const;
  // Counts each call: started when it arrives, every request message read and response sent,
  // and, when it ends, handled with the code it ends with (as the steps inside gave it).
  grpc::ServerInterceptor Interceptor() const;
  // Creates the series of every method of `registry` at zero, so that a scrape shows them
  // before the first call.
  void InitializeMetrics(const grpc::Registry& registry) const;

  const ::vuvedu::metrics::CounterVec& started() const { return *started_; }
  const ::vuvedu::metrics::CounterVec& handled() const { return *handled_; }
  const ::vuvedu::metrics::CounterVec& msg_received() const { return *msg_received_; }
  const ::vuvedu::metrics::CounterVec& msg_sent() const { return *msg_sent_; }

 private:
  std::shared_ptr<::vuvedu::metrics::CounterVec> started_;
  std::shared_ptr<::vuvedu::metrics::CounterVec> handled_;
  std::shared_ptr<::vuvedu::metrics::CounterVec> msg_received_;
  std::shared_ptr<::vuvedu::metrics::CounterVec> msg_sent_;
  std::shared_ptr<::vuvedu::metrics::HistogramVec> handling_seconds_;  // null when not asked for
};

// The "grpc_type" label of a method: "unary", "client_stream", "server_stream", "bidi_stream".
std::string_view GRPCType(grpc::StreamKind kind);

}  // namespace vuvedu::server
