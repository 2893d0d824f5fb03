#pragma once
// Links of the program's URL schemes: registered with the desktop (a .desktop
// file handling x-scheme-handler/<scheme>, made the default in mimeapps.list),
// taken from the command line of this or a later start, and delivered to the
// page as the event "deep-link://new-url" with the list of links.

#include "shell/facility.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class DeepLinkFacility : public Facility {
public:
    // `executable`: the program the desktop starts for a link; empty: this one.
    explicit DeepLinkFacility(std::vector<std::string> schemes, std::filesystem::path executable = {});

    std::string name() const override { return "deep_link"; }
    Status<> init(Application& app) override;
    bool handle(std::string_view operation, InvokeRequest& request) override;

    // Registers every scheme with the desktop for the current user.
    Status<> register_schemes();
    Status<> register_scheme(const std::string& scheme);

    // Delivers the links among `args` to the page; answers whether there were any.
    bool handle_arguments(const std::vector<std::string>& args);

    // The links among `args` that belong to one of the schemes.
    std::vector<std::string> links_in(const std::vector<std::string>& args) const;

    static std::string desktop_file_name() { return "vaultbays-drive.desktop"; }
    // The Exec= value for `executable`, quoted as desktop entries require.
    static std::string desktop_exec(const std::filesystem::path& executable);
    // `mimeapps` with `mime` made default for `desktop_file`, other lines kept.
    static std::string with_default_handler(const std::string& mimeapps, const std::string& mime,
                                            const std::string& desktop_file);

private:
    std::vector<std::string> schemes_;
    std::filesystem::path executable_;
    AppHandle* app_ = nullptr;
    std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace shell
