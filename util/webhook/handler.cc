// The HTTP side of the handler and its workers.
#include "server/broadcast/queue.h"
#include "util/guard/guard.h"
#include "util/log/log.h"
#include "util/settings/record.h"
#include "util/webhook/summaries.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

constexpr std::string_view kUnknownEvent = "Unknown webhook event";
constexpr std::string_view kQueueFull = "Queue is full, discarding webhook payload";
constexpr std::string_view kNoWorkers =
    "This server runs no webhook workers: webhook payloads sent to it would never be processed";
constexpr std::string_view kProcessingFailed = "Webhook processing failed: ";
constexpr std::string_view kPanicMessage = "panic while processing api-server webhook event";

// The security level of a log line about a refused credential or body.
constexpr int kSecurityHigh = 3;

// Each character is looked at once and its replacement goes straight to the output, so the
// ampersands that start the entities are not escaped a second time. For example, event "issues"
// comes out as event &#34;issues&#34;. Text that was escaped before would be escaped again: &lt;
// turns into &amp;lt;.
std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A plain-text error answer.
void Answer(httpserver::Response& response, int status, std::string_view text) {
  response.status = status;
  response.body = std::string(text) + "\n";
}

// Whether the request names a sender by this header.
bool Has(const httpserver::Request& request, std::string_view header) {
  // A header sent with an empty value counts as absent, so Handler moves on to the next sender in
  // its table.
  return !http::HeaderGet(request.header, header).empty();
}

// A parser that cannot be built becomes an empty optional and a warning, so one unusable
// credential does not keep the handler from being made. Handler checks for the empty optional when
// that sender is chosen.
template <typename P>
std::optional<P> Build(errors::Result<P> parser, std::string_view warning) {
  if (!parser) {
    log::WithError(parser.error()).Warn(warning);
    return std::nullopt;
  }
  return std::move(*parser);
}

}  // namespace

VuveDUWebhookHandler::VuveDUWebhookHandler(kube::Lister apps_lister, std::size_t queue_capacity)
    : apps_lister_(std::move(apps_lister)),
      queue_(std::make_shared<server::broadcast::Queue<gitwebhook::Payload>>(queue_capacity)),
      summaries_(std::make_unique<internal::ApplicationSummaries>()) {
  // The context has no parent that could end it, so the workers run until cancel_ is called in the
  // destructor.
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

std::shared_ptr<VuveDUWebhookHandler> NewHandler(
    std::string ns, std::vector<std::string> app_ns, int webhook_parallelism,
    std::shared_ptr<kube::DynamicClient> app_clientset,
    std::shared_ptr<const settings::VuveDUSettings> settings, kube::Lister apps_lister,
    std::shared_ptr<SettingsSource> settings_src,
    std::shared_ptr<reposerver::cache::Cache> repo_cache,
    std::shared_ptr<server::cache::Cache> server_cache, db::VornDB* db,
    std::int64_t max_webhook_payload_size_b, std::size_t queue_capacity) {
  std::shared_ptr<VuveDUWebhookHandler> h(
      new VuveDUWebhookHandler(std::move(apps_lister), queue_capacity));
  h->repo_cache_ = std::move(repo_cache);
  h->server_cache_ = std::move(server_cache);
  // This stays a bare pointer and the destructor does not free it, so the database has to outlive
  // the handler.
  h->db_ = db;
  h->ns_ = std::move(ns);
  h->app_ns_ = std::move(app_ns);
  h->app_clientset_ = std::move(app_clientset);
  // A null record is replaced by a default one, which keeps the dereference below valid. The
  // argument has been moved from after this line, so the credentials are read through the member.
  h->settings_ = settings ? std::move(settings) : std::make_shared<settings::VuveDUSettings>();
  h->settings_src_ = std::move(settings_src);
  h->max_webhook_payload_size_b_ = max_webhook_payload_size_b;
  const auto& s = *h->settings_;
  h->github_ = Build(gitwebhook::GitHubParser::New(s.GetWebhookGitHubSecret()),
                     "Unable to init the GitHub webhook");
  h->gitlab_ = Build(gitwebhook::GitLabParser::New(s.GetWebhookGitLabSecret()),
                     "Unable to init the GitLab webhook");
  h->bitbucket_ = Build(gitwebhook::BitbucketParser::New(s.GetWebhookBitbucketUUID()),
                        "Unable to init the Bitbucket webhook");
  h->bitbucketserver_ =
      Build(gitwebhook::BitbucketServerParser::New(s.GetWebhookBitbucketServerSecret()),
            "Unable to init the Bitbucket Server webhook");
  h->gogs_ = Build(gitwebhook::GogsParser::New(s.GetWebhookGogsSecret()),
                   "Unable to init the Gogs webhook");
  h->azuredevops_ = Build(gitwebhook::AzureDevOpsParser::New(s.GetWebhookAzureDevOpsUsername(),
                                                             s.GetWebhookAzureDevOpsPassword()),
                          "Unable to init the Azure DevOps webhook");
  // A negative count is taken as zero, and with zero workers Handler answers 503 to every request.
  h->worker_count_ = std::max(webhook_parallelism, 0);
  for (int i = 0; i < h->worker_count_; ++i) {
    // The threads start last because a worker may call HandleEvent at once and needs the fields
    // set above. The capture is a raw pointer on purpose: a shared one held by a worker would keep
    // the handler alive, and the destructor that stops the workers would never run.
    h->workers_.emplace_back([raw = h.get()] { raw->Work(); });
  }
  return h;
}

VuveDUWebhookHandler::~VuveDUWebhookHandler() {
  // Cancelling has to come before joining, since an idle worker sits in Recv and is woken through
  // ctx_. A worker that is busy finishes its current event first, so destruction can take as long
  // as that event does.
  cancel_();
  for (auto& worker : workers_) worker.join();
}

// Counts the payloads still waiting; one that a worker has already taken is no longer included.
std::size_t VuveDUWebhookHandler::QueueLength() const { return queue_->Size(); }

void VuveDUWebhookHandler::Work() {
  const log::Entry logger = log::WithField("component", "api-server-webhook");
  while (auto payload = queue_->Recv(ctx_)) {
    // The queue still hands out what it holds once the handler stops: that is dropped.
    if (ctx_.Done()) return;
    // An exception that left the thread function would end the whole process. The guard logs it
    // instead and the loop takes the next payload. The double dereference goes through the
    // received value and then the shared pointer it holds.
    guard::RecoverAndLog([&] { HandleEvent(**payload); }, &logger, kPanicMessage);
  }
}

// Only picks the sender, parses the body and queues the result; HandleEvent runs later on a
// worker, so its outcome cannot reach the response. On success nothing is written, which leaves
// the status and body that the response came with.
void VuveDUWebhookHandler::Handler(const httpserver::Request& request,
                                   httpserver::Response& response) {
  // This comes before the headers are looked at, so even a request from an unknown sender gets 503
  // here and not 400.
  if (worker_count_ == 0) {
    Answer(response, 503, kNoWorkers);
    return;
  }
  const gitwebhook::Request parse_request{.method = request.method,
                                          .header = request.header,
                                          .body = request.body,
                                          .max_body_bytes = max_webhook_payload_size_b_};
  // The first header present names the sender. Bitbucket Cloud also sends X-Event-Key, and
  // Gogs X-GitHub-Event, so their own headers come first.
  struct Sender {
    std::string_view header;
    std::string_view name;
    std::string_view failed_check;
    std::function<errors::Result<gitwebhook::Payload>()> parse;
  };
  // Returns a function and parses nothing yet, so a missing parser matters only to the sender that
  // is chosen. The parser and the request are captured by reference, which holds because both
  // outlive the table below.
  auto with = [&](const auto& parser, gitwebhook::Events events, std::string_view name) {
    return [&parser, events = std::move(events), name,
            &parse_request]() -> errors::Result<gitwebhook::Payload> {
      if (!parser) return errors::Fail("the {} webhook is not set up on this server", name);
      return parser->Parse(parse_request, events);
    };
  };
  // The order of the rows decides between senders. A request with X-Hook-UUID and X-Event-Key goes
  // to Bitbucket, and one with X-Event-Key alone to Bitbucket Server. The header picks the row;
  // whether its event is accepted is left to the parser, which gets the list.
  const Sender senders[] = {
      {"X-Vss-Activityid", "Azure DevOps", "Azure DevOps webhook basic auth verification failed",
       with(azuredevops_, {"git.push"}, "Azure DevOps")},
      {"X-Gogs-Event", "Gogs", "Gogs webhook HMAC verification failed",
       with(gogs_, {"push"}, "Gogs")},
      {"X-GitHub-Event", "GitHub", "GitHub webhook HMAC verification failed",
       with(github_, {"push", "ping"}, "GitHub")},
      {"X-Gitlab-Event", "GitLab", "GitLab webhook token verification failed",
       with(gitlab_, {"Push Hook", "Tag Push Hook", "System Hook"}, "GitLab")},
      {"X-Hook-UUID", "Bitbucket", "BitBucket webhook UUID verification failed",
       with(bitbucket_, {"repo:push"}, "Bitbucket")},
      {"X-Event-Key", "Bitbucket Server", "BitBucket webhook HMAC verification failed",
       with(bitbucketserver_, {"repo:refs_changed", "diagnostics:ping"}, "Bitbucket Server")},
  };
  const Sender* sender = nullptr;
  for (const auto& s : senders) {
    if (Has(request, s.header)) {
      sender = &s;
      break;
    }
  }
  if (sender == nullptr) {
    log::Debug("Ignoring unknown webhook event");
    Answer(response, 400, kUnknownEvent);
    return;
  }

  auto payload = sender->parse();
  if (!payload) {
    const errors::Error& err = payload.error();
    // This only adds a log line about the credential; the answer to the client is still written
    // further down.
    if (errors::Is(err, gitwebhook::ErrVerificationFailed())) {
      log::WithField("security", kSecurityHigh).Info(sender->failed_check);
    }
    // The whole message is compared, so an error that wraps this one in more text gets the general
    // answer below.
    if (err.message() == gitwebhook::ErrParsingPayload().message()) {
      const std::string text = gofmt::Sprintf(
          "Webhook processing failed: The payload is either too large or corrupted. Please check "
          "the payload size (must be under %v MB) and ensure it is valid JSON",
          max_webhook_payload_size_b_ / 1048576);
      log::WithField("security", kSecurityHigh).Warn(text);
      Answer(response, 400, text);
      return;
    }
    log::Infof("Webhook processing failed: %s", err.message());
    // Any method other than POST gives 405 here, whatever the error was. The message is escaped
    // for the body only; the log line above keeps it as it is.
    Answer(response, request.method == "POST" ? 400 : 405,
           std::string(kProcessingFailed) + HTMLEscape(err.message()));
    return;
  }

  // TryPush does not wait for room: when the queue is full the payload is dropped and the sender
  // is told so with 503, which keeps request threads from piling up behind slow workers.
  if (!queue_->TryPush(std::make_shared<const gitwebhook::Payload>(std::move(*payload)))) {
    log::Info(kQueueFull);
    Answer(response, 503, kQueueFull);
  }
}

}  // namespace vuvedu::webhook
