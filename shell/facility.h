#pragma once
// A facility of the shell (stores, SQL, HTTP, ...). Facilities are initialised
// in registration order while the application is built, and serve the page's
// operations named "<facility>.<operation>".

#include "shell/ipc.h"
#include "shell/result.h"

#include <string>
#include <string_view>

namespace shell {

class Application;

class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string name() const = 0;
    // Runs once while the application is built; a failure fails the build.
    virtual Status<> init(Application& app) { return ok(); }
    // Serves one granted operation. Answers false for an operation the
    // facility does not know; the request is then answered as not found.
    virtual bool handle(std::string_view operation, InvokeRequest& request) { return false; }
    // Runs once after the event loop ended.
    virtual void shutdown(Application& app) {}
};

// A facility whose implementation has not been wired in: it takes its place in
// the initialisation order and answers every operation with an error.
class UnavailableFacility : public Facility {
public:
    explicit UnavailableFacility(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    bool handle(std::string_view operation, InvokeRequest& request) override;

private:
    std::string name_;
};

}  // namespace shell
