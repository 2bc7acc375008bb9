// The one way this program ends its process. The in-process API server and the server-side
// parts run tasks of their own (informers, watches, the RBAC loader, calls being served) that
// nothing stops before the end: running exit handlers and static destructors under them frees
// what they still use (the TLS library's locks, function-local statics) and crashes the end.
// So every end, fatal or normal, flushes what was written and ends at once:
//
//   process::Exit(20);          // a fatal error, after its log line
//   process::Exit(ok ? 0 : 1);  // the end of main
//
// Nothing that must happen at the end may live in a destructor of a static object or in an
// exit handler: the program's private folders are removed by the quick-exit handlers that
// io::RemoveOnExit registers, and the loggers write each line through at once.
#pragma once

namespace vuvedu::process {

// Flushes the standard streams (C++ and C), runs the quick-exit handlers and ends the process
// with `status`, or with the status given to ForceExitStatus before. Exit handlers and static
// destructors do not run, and threads that still work are not waited for. Only one thread ends
// the process: a thread that calls this while another is ending it waits for that end.
[[noreturn]] void Exit(int status);

// From now on the process ends with `status` whatever its end gives (a stop signal's status).
void ForceExitStatus(int status);

// True for the first thread that asks: the one that ends the process (it may ask again, from
// its own handlers). Another thread must not end it too, and should wait instead.
bool ClaimExit();

}  // namespace vuvedu::process
