// Ending the running command on a stop signal (Ctrl-C, SIGTERM) when something else holds the
// signals: core mode's in-process server turns them into a stop of the server, and its graceful
// stop waits for the running calls, so without this a waiting command would never end.
//
//   root.SetContext(cli::CommandContext());   // at start: the commands run under it
//   ...
//   cli::EndOnSignal(SIGINT);                 // on the task that receives the signals
//
// The first EndOnSignal writes one line on standard error, silences the service logger, cancels
// the command context (the calls made under it return), and marks the process as ending on
// that signal: from then on every end of the process (a return from main, exit(), the shared
// error check) exits with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM). A
// process still running a second later is ended with that status all the same; a second signal
// ends it at once.
#pragma once

#include "util/context/context.h"

namespace vuvedu::cli {

// The process-wide context of the command line; it ends only through EndOnSignal.
context::Context CommandContext();

// Ends the running command on the signal `signal_number` as the file comment says. Safe to call
// from any thread except a signal handler.
void EndOnSignal(int signal_number);

// 128 + the signal of the first EndOnSignal; 0 before any.
int SignalExitStatus();

}  // namespace vuvedu::cli
