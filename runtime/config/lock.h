// The lock that serialises the host family's access to its configuration file.
//
// Every process of the host's family (the host tool and its plugins) takes an exclusive lock on
// the first byte of ".qmv.lock", in the configuration file's directory, before it reads or
// writes the configuration. On Linux the lock is an open-file-description lock (F_OFD_SETLKW),
// which conflicts across processes and across separately opened descriptors of one process.
//
//   config::AcquireQmvConfigLock();   // ends the program when the lock cannot be had
//   ... read the file ...
//   config::ReleaseQmvConfigLock();
#pragma once

#include <chrono>
#include <string>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::runtime::config {

// How long AcquireQmvConfigLock waits before it gives up.
inline constexpr std::chrono::seconds kLockTimeout{600};

// A held file lock: the descriptor whose open file description owns the lock.
struct FileLock {
  int fd = -1;
};

// Waits up to `timeout` for an exclusive lock on the first byte of the file at `path`. The
// file's directory is created (mode 0700) and the file too (left empty) when missing. One
// blocking lock request runs on a thread of its own; when the time-out passes first the result
// is "timeout waiting for lock", and that thread closes its descriptor (freeing any lock it then
// obtains) when its request ends. When `ctx` ends first, the wait is abandoned the same way and
// the result is the context's error.
errors::Result<FileLock> WaitForFileLock(const std::string& path,
                                         std::chrono::milliseconds timeout,
                                         const context::Context& ctx = context::Background());

// Unlocks and closes a lock from WaitForFileLock. The file itself stays.
errors::Status UnlockFile(FileLock lock);

// Blocks until this process holds the host configuration lock, then takes the in-process lock
// as well. A configuration path that cannot be computed, or a lock that cannot be had within
// kLockTimeout, ends the program (status 1) with the reason on standard error. Once the command
// handles Ctrl-C (context::InterruptContext), an interrupt ends the wait and the program with
// status 130.
void AcquireQmvConfigLock();

// Releases the lock taken by AcquireQmvConfigLock; does nothing when none is held.
void ReleaseQmvConfigLock();

}  // namespace vuvedu::runtime::config
