// Telling the user, while a command waits on an application, that nothing answers any more.
//
// A wait on a watch stream (`app wait`) or on a refresh (`app get --refresh`) hears nothing when
// the cluster behind the server stops answering: no event comes, and no error either. ReachCheck
// reads the application every kReachCheckEvery with a plain Get bounded by kReachCheckLimit
// while the wait goes on:
//
//   ReachCheck check({.client = client, .name = "guestbook", .waiting_for = "to be refreshed",
//                     .timeout = std::chrono::seconds(f->timeout),
//                     .give_up = [&](const errors::Error& why) { ... end the wait ... }});
//   ... wait ...                                    // the checks end with the object
//
// The first check that fails writes one line on standard error saying what is waited for and
// where (headless::ServerDescription), and how the wait will end: at the command's time-out, or
// after unanswered::Limit() without an answer when the command has none. A later
// check that succeeds writes that the server answers again. When the command has no time-out,
// checks that keep failing for unanswered::Limit() call `give_up` once with the
// error to end the wait with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::apiclient {
class Client;
}

namespace vuvedu::commands {

inline constexpr std::chrono::seconds kReachCheckEvery{5};
inline constexpr std::chrono::seconds kReachCheckLimit{5};

class ReachCheck {
 public:
  struct Options {
    std::shared_ptr<apiclient::Client> client;
    std::string name;
    std::string namespace_;
    // What the command waits for, after the application's name: "to be refreshed".
    std::string waiting_for;
    // The command's own time-out; zero when it has none.
    std::chrono::seconds timeout{0};
    // Ends the wait with the error given (called once, from the checking thread); only when
    // `timeout` is zero.
    std::function<void(const errors::Error&)> give_up;
  };

  explicit ReachCheck(Options options);
  // Stops the checks; returns once a check under way has ended.
  ~ReachCheck();
  ReachCheck(const ReachCheck&) = delete;
  ReachCheck& operator=(const ReachCheck&) = delete;

 private:
  void Run(const context::Context& ctx);

  Options o_;
  context::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace vuvedu::commands
