/*
 * Runs a command in a pod over one websocket, where the first byte of every message names its
 * channel. Start turns the options into the request URL and opens the socket; after that input,
 * resizes and output share the connection. Read hands out output and stores error-channel text in
 * the session, and Wait turns that text into an exit code once the stream has ended. ExecInPod
 * chains these steps for a command that needs no interaction.
 */
#include "platform/kube/exec.h"

#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

namespace {
constexpr uint8_t kStdin = 0, kStdout = 1, kStderr = 2, kError = 3, kResize = 4, kClose = 255;
}

errors::Result<std::unique_ptr<ExecSession>> ExecSession::Start(const context::Context& ctx,
                                                                const RestClient& rest,
                                                                const std::string& ns,
                                                                const std::string& pod,
                                                                const ExecOptions& o) {
  if (o.command.empty()) return errors::Fail("exec: a command is required");
  Request r = rest.Get();
  r.Namespace(ns).Resource("pods").Name(pod).SubResource("exec");
  if (!o.container.empty()) r.Param("container", o.container);
  // One parameter per argument, in order, keeps arguments with spaces whole: {"echo", "a b"} sends
  // two command values.
  for (const auto& arg : o.command) r.Param("command", arg);
  r.Param("stdin", o.stdin ? "true" : "false");
  r.Param("stdout", o.stdout ? "true" : "false");
  // A terminal merges both outputs into one stream, so standard error is not requested separately
  // with a tty.
  r.Param("stderr", o.stderr && !o.tty ? "true" : "false");
  r.Param("tty", o.tty ? "true" : "false");
  auto ws = WebSocket::Dial(ctx, *rest.transport(), r.URLPath(),
                            {"v5.channel.k8s.io", "v4.channel.k8s.io"});
  if (!ws) return std::unexpected(ws.error());
  return std::unique_ptr<ExecSession>(new ExecSession(std::move(*ws)));
}

ExecSession::~ExecSession() { ws_->Close(); }

errors::Status ExecSession::WriteStdin(std::string_view data) {
  std::string message(1, static_cast<char>(kStdin));
  message.append(data);
  return ws_->Send(std::move(message));
}

// With v4 this reports success without sending anything, as that protocol has no close message.
errors::Status ExecSession::CloseStdin() {
  if (ws_->protocol() != "v5.channel.k8s.io") return {};
  return ws_->Send(std::string{static_cast<char>(kClose), static_cast<char>(kStdin)});
}

// A size of 80 by 24 is sent as byte 4 followed by {"Height":24,"Width":80}.
errors::Status ExecSession::Resize(uint16_t width, uint16_t height) {
  std::string message(1, static_cast<char>(kResize));
  message += nlohmann::json{{"Width", width}, {"Height", height}}.dump();
  return ws_->Send(std::move(message));
}

// Loops until there is output to return, so messages for other channels never reach the caller. An
// empty optional means the socket has ended.
errors::Result<std::optional<ExecOutput>> ExecSession::Read(const context::Context& ctx) {
  while (true) {
    auto message = ws_->Recv(ctx);
    if (!message) return std::unexpected(message.error());
    if (!*message) return std::optional<ExecOutput>();
    const std::string& m = **message;
    if (m.empty()) continue;
    uint8_t channel = static_cast<uint8_t>(m[0]);
    if (channel == kStdout || channel == kStderr) {
      // Messages with only a channel byte are skipped, so a returned piece is never empty.
      if (m.size() > 1) return ExecOutput{channel, m.substr(1)};
    } else if (channel == kError) {
      // Appending joins a status that arrives in several messages.
      status_ = status_.value_or("") + m.substr(1);
    }
  }
}

errors::Result<int> ExecSession::Wait(const context::Context& ctx) {
  while (true) {
    auto out = Read(ctx);
    if (!out) return std::unexpected(out.error());
    if (!*out) break;
  }
  // No text on the error channel counts as success.
  if (!status_ || status_->empty()) return 0;
  auto parsed = jsonread::Parse(*status_);
  if (!parsed) return errors::Fail("exec: {}", *status_);  // v1-style plain text
  const nlohmann::json& status = *parsed;
  if (jsonread::StringView(status, "status") == "Success") return 0;
  // For a command ending with code 3, the ExitCode cause has the message "3", which becomes the
  // result. A cause without a message counts as 1.
  if (jsonread::StringView(status, "reason") == "NonZeroExitCode") {
    for (const auto& cause : jsonread::Array(status, {"details", "causes"})) {
      if (jsonread::StringView(cause, "reason") == "ExitCode")
        return std::atoi(jsonread::String(cause, "message", "1").c_str());
    }
  }
  return errors::Fail(ErrorFromStatus(status, 500));
}

errors::Result<ExecResult> ExecInPod(const context::Context& ctx, const RestClient& rest,
                                     const std::string& ns, const std::string& pod,
                                     const ExecOptions& options, const std::string& input) {
  auto session = ExecSession::Start(ctx, rest, ns, pod, options);
  if (!session) return std::unexpected(session.error());
  if (options.stdin) {
    if (!input.empty()) {
      if (auto st = (*session)->WriteStdin(input); !st) return std::unexpected(st.error());
    }
    if (auto st = (*session)->CloseStdin(); !st) return std::unexpected(st.error());
  }
  // All output is collected before Wait, which would discard it.
  ExecResult result;
  while (true) {
    auto out = (*session)->Read(ctx);
    if (!out) return std::unexpected(out.error());
    if (!*out) break;
    ((*out)->stream == 1 ? result.out : result.err) += (*out)->data;
  }
  auto code = (*session)->Wait(ctx);
  if (!code) return std::unexpected(code.error());
  result.exit_code = *code;
  return result;
}

}  // namespace vuvedu::kube
