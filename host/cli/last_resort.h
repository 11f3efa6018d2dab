// The program's last resort: no command ends by an exception that nothing
// caught. One that reaches the entry (or ends a thread) is reported as an
// internal error and the program exits with the code of kHost; the history
// row of a burn it ended was finished as failed on its way (RunRecordedBurn).
#pragma once

#include <functional>

namespace varnel::host::cli {

// Runs `body`; an exception out of it is reported on standard error
// ("varnel-burn: internal error: WHAT") and gives the exit code of kHost.
int RunAsLastResort(const std::function<int()>& body);

// An exception no one catches on any thread (the calls end in
// std::terminate) is reported the same way and ends the program with the
// exit code of kHost.
void CatchUncaughtExceptions();

}  // namespace varnel::host::cli
