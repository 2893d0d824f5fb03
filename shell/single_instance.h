#pragma once
// One running copy per user. The first start listens on a private local
// socket; a later start hands its arguments and working folder to it and ends
// before anything else of it starts (no log file is opened or rotated).

#include "shell/facility.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace shell {

class AppHandle;

class SingleInstanceFacility : public QObject, public Facility {
    Q_OBJECT
public:
    using Callback = std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

    // `socket_path` empty: the default path in the user's runtime folder.
    explicit SingleInstanceFacility(Callback callback, std::filesystem::path socket_path = {});
    ~SingleInstanceFacility() override;

    std::string name() const override { return "single_instance"; }
    Status<> init(Application& app) override;

    // The socket of this user's instance: $XDG_RUNTIME_DIR/vaultbays-drive/instance.sock; without
    // a runtime folder, in a private folder of the user's cache folder ($XDG_CACHE_HOME, else
    // ~/.cache), or under the temporary folder when that path is too long for a socket. The
    // folder is made 0700; one in its place that is not ours is moved aside, else refused.
    static Result<std::filesystem::path> default_socket_path();

    // Hands `args` and `cwd` to the instance listening at `socket_path`. True
    // when one was listening and took them.
    static bool hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                          const std::string& cwd);

private:
    void on_connection();

    Callback callback_;
    std::filesystem::path socket_path_;
    QLocalServer* server_ = nullptr;
    AppHandle* app_ = nullptr;
};

}  // namespace shell
