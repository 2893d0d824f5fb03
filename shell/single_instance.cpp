/*
 * Keeps one instance running per socket. At start, init tries to hand its arguments and working
 * folder to whoever listens on the socket; if that works the process exits, otherwise it becomes
 * the listener. The exchange is one line of JSON, answered by "ok". on_connection is the receiving
 * side and passes what it read to the callback, so hand_over and on_connection must agree on the
 * format.
 */
#include "shell/single_instance.h"

#include "shell/application.h"
#include "shell/log.h"
#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace shell {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell::single_instance";
// Applies to each wait in hand_over separately, so its three waits can add up to 9 seconds.
constexpr int kHandOverTimeoutMs = 3000;
constexpr qint64 kMaxMessageBytes = 1 << 20;
// One byte is kept for the terminating null; on Linux, where sun_path has 108 bytes, that leaves
// 107.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

namespace fs = std::filesystem;

// Unset, empty and relative values all count as missing, since an empty one has the null character
// where the slash is expected.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

// The folder ours alone (0700). Anything else in its place (another user's folder, a file,
// a link) is moved aside and the folder made anew; where it cannot be, the folder is refused.
Status<> own_private_folder(const fs::path& folder) {
    auto made = platform::ensure_private_folder(folder);
    if (made.ok()) return made;
    struct stat st {};
    // lstat looks at a link itself, not its target, so a link is moved aside. If the folder is a
    // real one of ours, or nothing can be examined, the first error stands and nothing is moved.
    if (::lstat(folder.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) return made;
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    fs::path aside = folder;
    // Process id and time make the name distinct, so that the rename does not meet an earlier
    // folder moved aside.
    aside += fmt::format(".not-ours-{}-{}", ::getpid(), now);
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        VBD_ERROR(kTarget, "The single-instance folder is not ours ({}) and cannot be moved aside: {}", made.error(),
                  std::strerror(errno));
        return Err(fmt::format("the single-instance folder is not ours: {}", made.error()));
    }
    VBD_WARN(kTarget, "The single-instance folder was not ours ({}); moved it aside and made a private one", made.error());
    return platform::ensure_private_folder(folder);
}

}  // namespace

SingleInstanceFacility::SingleInstanceFacility(Callback callback, std::filesystem::path socket_path)
    : callback_(std::move(callback)), socket_path_(std::move(socket_path)) {}

SingleInstanceFacility::~SingleInstanceFacility() = default;

// Tries the runtime folder, then the cache folder, then the temporary folder. Only a missing
// variable or an overlong cache path moves on to the next; a folder that cannot be made private
// ends the search with an error.
Result<std::filesystem::path> SingleInstanceFacility::default_socket_path() {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
        const auto folder = *runtime / "vaultbays-drive";
        if (auto made = own_private_folder(folder); !made.ok()) return Err(made.error());
        return folder / "instance.sock";
    }
    // Without a runtime folder: one in the user's own cache folder, which no other user can make
    // first, unless its path is too long for a socket.
    std::optional<fs::path> cache = absolute_env("XDG_CACHE_HOME");
    if (!cache)
        if (auto home = absolute_env("HOME")) cache = *home / ".cache";
    if (cache) {
        const auto folder = *cache / "vaultbays-drive";
        const auto socket = folder / "instance.sock";
        if (socket.native().size() <= kMaxSocketPath) {
            // A failure here is not lost: own_private_folder decides next whether the folder
            // inside can be used.
            std::error_code ignored;
            fs::create_directories(*cache, ignored);
            if (auto made = own_private_folder(folder); !made.ok()) return Err(made.error());
            return socket;
        }
    }
    // The user id in the name keeps the users of a shared temporary folder apart.
    const auto base = fs::temp_directory_path() / ("vaultbays-drive-" + std::to_string(::geteuid()));
    if (auto made = own_private_folder(base); !made.ok()) return Err(made.error());
    const auto folder = base / "vaultbays-drive";
    if (auto made = own_private_folder(folder); !made.ok()) return Err(made.error());
    return folder / "instance.sock";
}

// True only after the other side has answered "ok"; a failed connection or a wait that runs out
// gives false. The waits block, so no event loop has to run yet. The JSON is dumped without line
// breaks, and the newline added to it tells the receiver that the message is complete.
bool SingleInstanceFacility::hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                                       const std::string& cwd) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socket_path.string()));
    if (!socket.waitForConnected(kHandOverTimeoutMs)) return false;
    const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump() + "\n";
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
    // The running instance acknowledges once it has taken the arguments.
    if (!socket.waitForReadyRead(kHandOverTimeoutMs)) return false;
    return socket.readAll().startsWith("ok");
}

// Returns only in the process that goes on running, or with an error; a successful hand-over ends
// the process here.
Status<> SingleInstanceFacility::init(Application& app) {
    app_ = &app;
    if (socket_path_.empty()) {
        auto path = default_socket_path();
        if (!path.ok()) return Err(path.error());
        socket_path_ = path.value();
    }
    std::vector<std::string> args;
    for (const QString& arg : QCoreApplication::arguments()) args.push_back(arg.toStdString());
    const std::string cwd = QDir::currentPath().toStdString();

    // The second round serves the case where listening fails: whoever holds the socket by then is
    // offered the arguments.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (hand_over(socket_path_, args, cwd)) {
            std::fflush(stdout);
            std::exit(0);
        }
        server_ = new QLocalServer(this);
        // Has to be set before listen, which creates the socket with these access rights.
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        // A socket left by a crashed instance answers nobody; take its place.
        QLocalServer::removeServer(QString::fromStdString(socket_path_.string()));
        if (server_->listen(QString::fromStdString(socket_path_.string()))) {
            connect(server_, &QLocalServer::newConnection, this, &SingleInstanceFacility::on_connection);
            return ok();
        }
        // Another copy started at the same moment and won: hand over to it.
        delete server_;
        server_ = nullptr;
    }
    return Err(std::string("cannot listen for other instances"));
}

void SingleInstanceFacility::on_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The disconnect can be signalled while the handler below still uses the socket, so
        // deletion is left to the event loop.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            // A message may arrive in pieces; until its newline is there, wait for the next
            // readyRead. The size check above bounds what a sender without a newline can pile up.
            if (!socket->canReadLine()) return;
            const QByteArray line = socket->readLine(kMaxMessageBytes);
            // With exceptions off, bad JSON comes back as a discarded value, which is handled
            // together with a wrong shape: the connection is dropped without an "ok".
            auto message = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (message.is_discarded() || !message.is_object() || !message.contains("args") ||
                !message["args"].is_array()) {
                socket->abort();
                return;
            }
            std::vector<std::string> args;
            for (const auto& a : message["args"])
                if (a.is_string()) args.push_back(a.get<std::string>());
            const std::string cwd = message.value("cwd", std::string());
            // Acknowledged before the callback runs, so the other process need not wait for the
            // callback's work within its time limit.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (callback_ && app_) callback_(*app_, args, cwd);
        });
    }
}

}  // namespace shell
