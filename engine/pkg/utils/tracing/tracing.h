// Spans around cluster operations: started with a name, given a few named values, finished.
//
//   tracing::LoggingTracer tracer(logger);
//   auto span = tracer.StartSpan("GetResource");
//   span->SetBaggageItem("kind", "Deployment");
//   span->Finish();   // logs "Trace" with kind, operation_name and time_ms
//
// NopTracer does nothing; it is the tracer when tracing is off.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "util/log/log.h"

namespace vuvedu::engine::tracing {

class Span {
 public:
  virtual ~Span() = default;
  // Ends the span. Each call logs again; callers finish a span once.
  virtual void Finish() = 0;
  // Stores `value` under `key`, replacing an earlier value.
  virtual void SetBaggageItem(const std::string& key, log::Value value) = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::unique_ptr<Span> StartSpan(const std::string& operation_name) const = 0;
};

// Finishes a span when it goes out of scope, so that every return path finishes it once.
class ScopedSpan {
 public:
  ScopedSpan(const Tracer& tracer, const std::string& operation_name)
      : span_(tracer.StartSpan(operation_name)) {}
  ~ScopedSpan() { span_->Finish(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  Span* operator->() const { return span_.get(); }

 private:
  std::unique_ptr<Span> span_;
};

// Writes one info line "Trace" per finished span, with the baggage and the pairs
// "operation_name" and "time_ms" (milliseconds since the start, fractions kept).
class LoggingTracer : public Tracer {
 public:
  explicit LoggingTracer(log::StructuredLogger logger) : logger_(std::move(logger)) {}
  std::unique_ptr<Span> StartSpan(const std::string& operation_name) const override;

 private:
  log::StructuredLogger logger_;
};

inline std::shared_ptr<Tracer> NewLoggingTracer(log::StructuredLogger logger) {
  return std::make_shared<LoggingTracer>(std::move(logger));
}

class NopTracer : public Tracer {
 public:
  std::unique_ptr<Span> StartSpan(const std::string& operation_name) const override;
};

// A shared no-op tracer.
std::shared_ptr<Tracer> Nop();

}  // namespace vuvedu::engine::tracing
