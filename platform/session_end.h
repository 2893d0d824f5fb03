#pragma once
// The end of the desktop session as systemd-logind announces it: a delay
// inhibitor on the system bus holds the shutdown back while this process
// prepares, and PrepareForShutdown(true/false) says when it starts or was
// cancelled.

#include "shell/result.h"

#include <functional>
#include <memory>
#include <string>

namespace platform::session_end {

class ShutdownMonitor {
public:
    // true: the shutdown starts; false: a started shutdown was cancelled.
    using Handler = std::function<void(bool starting)>;

    struct ConnectError {
        // No system bus or no logind on it: this system announces no shutdown.
        bool logind_absent = false;
        std::string text;
    };

    // Connects to logind on the system bus and subscribes to PrepareForShutdown.
    // No inhibitor is taken yet.
    static shell::Result<std::unique_ptr<ShutdownMonitor>, ConnectError> connect(std::string who, std::string why,
                                                                                 Handler handler);

    virtual ~ShutdownMonitor() = default;

    // Takes a "shutdown" delay inhibitor (held until released or replaced).
    virtual shell::Status<> take_inhibitor() = 0;
    // Gives the held inhibitor to the caller: the shutdown waits until the
    // returned object is destroyed. Empty when none is held.
    virtual std::shared_ptr<void> detach_inhibitor() = 0;
    virtual bool holds_inhibitor() const = 0;
};

}  // namespace platform::session_end
