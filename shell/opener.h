#pragma once
// The page's opener facility: URLs and paths handed to the desktop's default
// handlers, each checked against its scope first. Paths are resolved (`..`
// and symbolic links) before the check, so a path cannot leave its scope by
// either. What actually launches a program is a backend, so tests launch nothing.

#include "shell/facility.h"
#include "shell/permissions.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class OpenerBackend {
public:
    virtual ~OpenerBackend() = default;
    // Hands a URL (web, mail, telephone, file) to its default handler.
    virtual Status<> open_url(const std::string& url) = 0;
    // Shows the items in their folders, selected where the file manager can.
    virtual Status<> reveal(const std::vector<std::filesystem::path>& items) = 0;
};

// The desktop: QDesktopServices, and the freedesktop file-manager interface
// for revealing (the parent folder is opened when no file manager answers).
// Main thread only.
std::unique_ptr<OpenerBackend> desktop_opener();

class OpenerFacility : public Facility {
public:
    explicit OpenerFacility(std::unique_ptr<OpenerBackend> backend = desktop_opener());

    std::string name() const override { return "opener"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;

private:
    void open_url(InvokeRequest& request);
    void open_path(InvokeRequest& request);
    void reveal(InvokeRequest& request);

    std::unique_ptr<OpenerBackend> backend_;
};

namespace opener {

// An absolute path with every `..` and symbolic link resolved; an error text
// when it is relative or does not exist.
Result<std::filesystem::path> resolve(const std::string& path);

// Whether a resolved path matches a scope's `path` entries: "$LOCALAPPDATA",
// "$APPDATA" and "$HOME" open an entry; "**" matches any number of folders,
// "*" and "?" match within one name. Deny entries win.
bool path_in_scope(const Scope& scope, const std::filesystem::path& resolved);

}  // namespace opener
}  // namespace shell
