#pragma once

// Tests of what the platform refuses to an ordinary user (read-only files,
// folders without write permission) mean nothing as root, which CI is:
// root may write anywhere. Such a test starts with
//
//   if (!testing::continue_unprivileged()) return;
//
// As root this runs the same test again in a child process as an
// unprivileged user (with setpriv), reports its outcome, and tells the
// caller to stop; as an ordinary user (or in that child) it tells the caller
// to go on.

namespace skarvel::testing {

bool continue_unprivileged();

}  // namespace skarvel::testing
