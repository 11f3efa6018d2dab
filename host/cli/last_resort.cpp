/*
 * Turns an escaped exception into a message and an exit code by two paths: a wrapper that returns
 * the code to its caller, and a terminate handler that ends the process itself.
 */
#include "cli/last_resort.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "os/console.h"

namespace varnel::host::cli {
namespace {

// `thrown` must not be null: rethrowing is how its type is recovered, and rethrowing null is
// undefined.
std::string WhatOf(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of no known kind";
    }
}

void Report(const std::string& what) { WriteOut("varnel-burn: internal error: " + what + "\n", true); }

[[noreturn]] void OnTerminate() {
    // Null when std::terminate was called with no exception being handled.
    const std::exception_ptr thrown = std::current_exception();
    Report(thrown ? WhatOf(thrown) : std::string("the program was ended by std::terminate"));
    // A terminate handler must not return; _Exit leaves without running static destructors or
    // atexit handlers.
    std::_Exit(ExitCode(ErrorKind::kHost));
}

}  // namespace

int RunAsLastResort(const std::function<int()>& body) {
    try {
        return body();
    } catch (...) {
        Report(WhatOf(std::current_exception()));
        return ExitCode(ErrorKind::kHost);
    }
}

void CatchUncaughtExceptions() { std::set_terminate(OnTerminate); }

}  // namespace varnel::host::cli
