#include "cmd/vuvedu/commands/app_reach.h"

#include <iostream>
#include <optional>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/application/application.h"
#include "util/gofmt/gofmt.h"
#include "util/unanswered/unanswered.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;

namespace {

// Whether a failed read was still an answer of the server about the application: it exists
// no more, or the caller may not see it. Anything else (a time-out, a cluster the server
// cannot reach) means nobody answers.
bool Answered(const errors::Error& err) {
  switch (errors::CodeOf(err)) {
    case errors::Code::kNotFound:
    case errors::Code::kPermissionDenied:
    case errors::Code::kUnauthenticated:
    case errors::Code::kInvalidArgument:
      return true;
    default:
      return false;
  }
}

void Say(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace

ReachCheck::ReachCheck(Options options) : o_(std::move(options)) {
  auto [ctx, stop] = context::WithCancel(context::Background());
  stop_ = stop;
  thread_ = std::thread([this, ctx = ctx] { Run(ctx); });
}

ReachCheck::~ReachCheck() {
  stop_();
  thread_.join();
}

void ReachCheck::Run(const context::Context& ctx) {
  const unanswered::Wait wait{.what = gofmt::Sprintf("application %q %s", o_.name, o_.waiting_for),
                              .where = headless::ServerDescription(*o_.client)};
  // The in-process server's cluster is asked directly; any other server, for the application.
  const auto probe = headless::ClusterProbe(*o_.client);
  const auto limit = unanswered::Limit();
  std::optional<apiclient::ServiceClient> apps;
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;
  while (ctx.WaitFor(kReachCheckEvery)) {
    const auto started = std::chrono::steady_clock::now();
    errors::Status read;
    if (probe) {
      auto [check_ctx, cancel] = context::WithTimeout(ctx, kReachCheckLimit);
      read = probe(check_ctx);
      cancel();
    } else if (!apps) {
      auto opened = o_.client->NewApplicationClient();
      if (opened) {
        apps.emplace(std::move(*opened));
      } else {
        read = std::unexpected(opened.error());
      }
    }
    if (!probe && apps) {
      auto [check_ctx, cancel] = context::WithTimeout(ctx, kReachCheckLimit);
      auto got =
          apps->Call(check_ctx, appsvc::kGet,
                     appsvc::ApplicationQuery{.name = o_.name, .app_namespace = o_.namespace_});
      cancel();
      if (!got) read = std::unexpected(got.error());
    }
    if (ctx.Done()) return;
    if (read || Answered(read.error())) {
      if (unanswered_since) {
        Say(gofmt::Sprintf("%s answers again; still waiting for %s", wait.where, wait.what));
        unanswered_since.reset();
      }
      continue;
    }
    // A connection that failed may be what broke: the next check opens another.
    apps.reset();
    const bool gives_up = o_.timeout.count() == 0 && o_.give_up;
    if (!unanswered_since) {
      unanswered_since = started;
      Say(unanswered::WaitingLine(
          wait, &read.error(),
          gives_up ? unanswered::GivingUpAfter(limit)
                   : gofmt::Sprintf("the wait ends at its time-out of %ds", o_.timeout.count())));
    }
    if (gives_up && std::chrono::steady_clock::now() - *unanswered_since >= limit) {
      o_.give_up(unanswered::GaveUp(wait, limit, &read.error()));
      return;
    }
  }
}

}  // namespace vuvedu::commands
