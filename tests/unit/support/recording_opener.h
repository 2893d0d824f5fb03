#pragma once
// An opener that records what the page asked to open, and a FakeApp whose
// page may open the synchronisation folder, as the real one may.

#include "shell/opener.h"
#include "support/fake_app.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Launches {
    std::vector<std::string> urls;
    std::optional<std::string> fail_with;
};

class RecordingOpener : public shell::OpenerBackend {
public:
    explicit RecordingOpener(Launches& launches) : launches_(launches) {}
    shell::Status<> open_url(const std::string& url) override {
        if (launches_.fail_with) return shell::Err(*launches_.fail_with);
        launches_.urls.push_back(url);
        return shell::ok();
    }
    shell::Status<> reveal(const std::vector<std::filesystem::path>&) override { return shell::ok(); }

private:
    Launches& launches_;
};

class PermittedApp : public FakeApp {
public:
    PermittedApp() {
        context_.permissions = shell::PermissionTable({shell::Grant{
            "opener", {"login"}, {"open_path"}, shell::Scope{{nlohmann::json{{"path", "$HOME/Vaultbays Drive"}}}, {}}}});
    }
    const shell::Context& context() const override { return context_; }

private:
    shell::Context context_;
};

}  // namespace test_support
