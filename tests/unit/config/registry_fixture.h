#pragma once
// The product's HKLM and HKCU keys as files in a temporary folder, and the
// log records written meanwhile.

#include "../platform/test_env.h"
#include "shell/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace config_test {

struct LoggedLine {
    shell::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LoggedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LoggedLine& line) {
    return out << shell::log::level_name(line.level) << " [" << line.target << "] " << line.message;
}

class RegistryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_DIRS", (dir.path() / "etc").string() + ":/etc/xdg")
            .set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        shell::log::set_sink([this](const shell::log::Record& r) {
            std::lock_guard lock(mutex);
            lines.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    void TearDown() override { shell::log::set_sink(nullptr); }

    // Writes the key's file; none leaves it absent.
    void machine_key(const std::optional<std::string>& content) { write("etc", content); }
    void user_key(const std::optional<std::string>& content) { write("config", content); }

    std::vector<LoggedLine> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }

    test_env::TempDir dir;
    test_env::ScopedEnv env;

private:
    void write(const std::string& root, const std::optional<std::string>& content) {
        const auto relative = std::filesystem::path(root) / "tavex" / "Vaultbays Drive.conf";
        if (content)
            dir.write(relative, *content);
        else
            std::filesystem::remove(dir.path() / relative);
    }

    std::mutex mutex;
    std::vector<LoggedLine> lines;
};

}  // namespace config_test
