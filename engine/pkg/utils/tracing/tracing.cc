/*
 * Provides two kinds of span: one measures the time from its construction to Finish() and logs it
 * with its baggage, the other discards everything. The tracers only choose which kind to build.
 * Baggage set after Finish() is missing from the line already logged.
 */
#include "engine/pkg/utils/tracing/tracing.h"

namespace vuvedu::engine::tracing {
namespace {

class LoggingSpan : public Span {
 public:
  LoggingSpan(log::StructuredLogger logger, std::string operation_name)
      : logger_(std::move(logger)),
        operation_name_(std::move(operation_name)),
        start_(std::chrono::steady_clock::now()) {}

  void Finish() override {
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    log::StructuredLogger logger = logger_;
    // The map iterates in key order, so pairs are added sorted by key, not in the order they were
    // set.
    for (const auto& [key, value] : baggage_) logger = logger.WithValues(key, value);
    logger.Info("Trace", "operation_name", operation_name_, "time_ms", elapsed.count());
  }

  void SetBaggageItem(const std::string& key, log::Value value) override {
    baggage_.insert_or_assign(key, std::move(value));
  }

 private:
  log::StructuredLogger logger_;
  std::string operation_name_;
  std::map<std::string, log::Value> baggage_;
  std::chrono::steady_clock::time_point start_;
};

class NopSpan : public Span {
 public:
  void Finish() override {}
  void SetBaggageItem(const std::string&, log::Value) override {}
};

}  // namespace

std::unique_ptr<Span> LoggingTracer::StartSpan(const std::string& operation_name) const {
  return std::make_unique<LoggingSpan>(logger_, operation_name);
}

std::unique_ptr<Span> NopTracer::StartSpan(const std::string&) const {
  return std::make_unique<NopSpan>();
}

std::shared_ptr<Tracer> Nop() {
  // Built on the first call and then shared, which works because NopTracer holds no state.
  static const std::shared_ptr<Tracer> nop = std::make_shared<NopTracer>();
  return nop;
}

}  // namespace vuvedu::engine::tracing
