#pragma once
// Serves the embedded page from Qt resources on the application's own scheme.
// Paths without an extension answer index.html, so history-mode routes load
// on reload.

#include "shell/context.h"

#include <QWebEngineUrlSchemeHandler>

namespace shell {

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit AppSchemeHandler(AssetRecord assets, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // The resource path that serves a request path, or empty for none.
    static QString resource_for(const AssetRecord& assets, const QString& request_path);
    static QByteArray content_type_for(const QString& path);

private:
    AssetRecord assets_;
};

}  // namespace shell
