// Captures the service log for the life of the guard, also while other threads log.
//
//   testenv::LogCapture logs;
//   RunSomething();
//   EXPECT_EQ(logs.Count("RBAC ConfigMap 'x' added"), 1u);
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "util/log/log.h"

namespace vuvedu::testenv {

class LogCapture {
 public:
  LogCapture() : out_(&buf_) { log::SetOutput(&out_); }
  ~LogCapture() { log::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard lock(buf_.mu);
    return buf_.str();
  }
  // How often `needle` occurs in the log so far.
  size_t Count(std::string_view needle) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  bool Contains(std::string_view needle) { return Count(needle) > 0; }

 private:
  // The stream base class calls overflow from xsputn: the lock must be recursive.
  struct Buffer : std::stringbuf {
    std::recursive_mutex mu;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
      std::lock_guard lock(mu);
      return std::stringbuf::overflow(c);
    }
  };
  Buffer buf_;
  std::ostream out_;
};

}  // namespace vuvedu::testenv
