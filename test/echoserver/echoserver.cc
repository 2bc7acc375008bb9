/*
 * Runs a local HTTP server that records each request and answers with a JSON description of it.
 * The handler and the accessors meet in one mutex-guarded state: the handler appends the request,
 * waits while a hold is on, then takes the status to send.
 */
#include "test/echoserver/echoserver.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/httpserver/httpserver.h"

namespace vuvedu::testecho {

// Shared by pointer with the handler, which holds its own reference to it. The mutex guards every
// other field.
struct EchoServer::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  int status = 200;
  bool hold = false;
};

EchoServer::EchoServer() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<httpserver::Server>(
      "127.0.0.1:0", [state = state_](const httpserver::Request& req, httpserver::Response& res) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, values] : req.header) headers[name] = values;
        int status = 200;
        {
          std::unique_lock lock(state->mu);
          // Recorded before the wait, so a held request already shows in Requests, Last and Count
          // while its client still has no answer.
          state->seen.push_back({req.method, req.target, req.header, req.body});
          state->cv.notify_all();
          state->cv.wait(lock, [&] { return !state->hold; });
          // Read after the wait: a status set during a hold applies to the requests being held,
          // e.g. Hold, request arrives, set_status(503), Release answers 503.
          status = state->status;
        }
        res.status = status;
        res.header["Content-Type"] = {"application/json"};
        res.body = nlohmann::json{
            {"method", req.method},
            {"target", req.target},
            {"headers", headers},
            {"body",
             req.body}}.dump();
      });
  if (auto st = server_->Start(); !st) throw std::runtime_error(st.error().message());
}

EchoServer::~EchoServer() {
  // Comes before Close so that handlers waiting on a hold can finish; nothing else here clears it.
  Release();
  server_->Close();
}

std::string EchoServer::url() const { return "http://" + server_->address(); }

std::vector<Seen> EchoServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

std::optional<Seen> EchoServer::Last() const {
  std::lock_guard lock(state_->mu);
  if (state_->seen.empty()) return std::nullopt;
  return state_->seen.back();
}

size_t EchoServer::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->seen.size();
}

void EchoServer::set_status(int status) {
  std::lock_guard lock(state_->mu);
  state_->status = status;
}

void EchoServer::Hold() {
  std::lock_guard lock(state_->mu);
  state_->hold = true;
}

void EchoServer::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->hold = false;
  }
  // Wakes all waiters, since several requests may be held at once.
  state_->cv.notify_all();
}

}  // namespace vuvedu::testecho
