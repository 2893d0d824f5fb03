#include "shell/single_instance.h"

#include "shell/application.h"
#include "shell/log.h"
#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace shell {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell::single_instance";
constexpr int kHandOverTimeoutMs = 3000;
constexpr qint64 kMaxMessageBytes = 1 << 20;

}  // namespace

SingleInstanceFacility::SingleInstanceFacility(Callback callback, std::filesystem::path socket_path)
    : callback_(std::move(callback)), socket_path_(std::move(socket_path)) {}

SingleInstanceFacility::~SingleInstanceFacility() = default;

Result<std::filesystem::path> SingleInstanceFacility::default_socket_path() {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        base = runtime;
    } else {
        base = std::filesystem::temp_directory_path() / ("vaultbays-drive-" + std::to_string(::getuid()));
        if (auto made = platform::ensure_private_folder(base); !made.ok()) return Err(made.error());
    }
    const auto folder = base / "vaultbays-drive";
    if (auto made = platform::ensure_private_folder(folder); !made.ok()) return Err(made.error());
    return folder / "instance.sock";
}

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

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (hand_over(socket_path_, args, cwd)) {
            std::fflush(stdout);
            std::exit(0);
        }
        server_ = new QLocalServer(this);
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
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) return;
            const QByteArray line = socket->readLine(kMaxMessageBytes);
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
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (callback_ && app_) callback_(*app_, args, cwd);
        });
    }
}

}  // namespace shell
