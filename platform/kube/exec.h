// Running a command in a pod's container over the websocket channel protocol
// (v5.channel.k8s.io, falling back to v4.channel.k8s.io). SPDY is not supported.
//
//   auto result = kube::ExecInPod(ctx, *rest, "ns", "web-0", {.command = {"cat"}, .stdin = true},
//                                 "hello");
//   // result->out == "hello", result->exit_code == 0
//
// For interactive use, `ExecSession` streams: write to standard input, resize the terminal and
// read the output as it comes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/rest.h"
#include "platform/kube/websocket.h"

namespace vuvedu::kube {

struct ExecOptions {
  std::string container;
  std::vector<std::string> command;
  bool stdin = false;
  bool stdout = true;
  bool stderr = true;
  bool tty = false;
};

struct ExecOutput {
  int stream = 1;  // 1 standard output, 2 standard error
  std::string data;
};

class ExecSession {
 public:
  // Starts the command. Errors of the request (unknown pod, refused upgrade) come back here.
  static errors::Result<std::unique_ptr<ExecSession>> Start(const context::Context& ctx,
                                                            const RestClient& rest,
                                                            const std::string& ns,
                                                            const std::string& pod,
                                                            const ExecOptions& options);
  ~ExecSession();

  errors::Status WriteStdin(std::string_view data);
  // Ends standard input (v5 only; with v4 the input ends with the session).
  errors::Status CloseStdin();
  errors::Status Resize(uint16_t width, uint16_t height);
  // The next piece of output; nullopt when the command has ended (then call Wait).
  errors::Result<std::optional<ExecOutput>> Read(const context::Context& ctx);
  // Reads the rest of the output away and returns the exit code: 0 on success, the command's
  // code for "command terminated with non-zero exit code"; other failures are errors.
  errors::Result<int> Wait(const context::Context& ctx);
  // The protocol in use.
  const std::string& protocol() const { return ws_->protocol(); }

 private:
  explicit ExecSession(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  std::unique_ptr<WebSocket> ws_;
  std::optional<std::string> status_;  // the error channel's message
};

struct ExecResult {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Runs a command to its end, feeding `input` to its standard input when options.stdin is set.
errors::Result<ExecResult> ExecInPod(const context::Context& ctx, const RestClient& rest,
                                     const std::string& ns, const std::string& pod,
                                     const ExecOptions& options, const std::string& input = "");

}  // namespace vuvedu::kube
