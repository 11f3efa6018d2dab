// Linux side of the debug-output monitor: nothing to receive, as the
// plug-in hands its debug output to the stand-in hooks.
#if !defined(_WIN32)

#include "os/debug_monitor.h"

namespace varnel::host {

struct DebugMonitor::Buffer {};

DebugMonitor::DebugMonitor() = default;
DebugMonitor::~DebugMonitor() = default;

bool DebugMonitor::Start(Sink) { return false; }
void DebugMonitor::Stop() {}

}  // namespace varnel::host

#endif  // !_WIN32
