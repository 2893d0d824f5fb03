/*
 * Answers web engine requests for the page's files out of Qt resources. requestStarted checks
 * method and host, has resource_for turn the URL path into a resource path, and replies with the
 * bytes under the type from content_type_for. The two helpers are static and keep no state, so
 * they can be used without a handler.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>

namespace shell {

AppSchemeHandler::AppSchemeHandler(AssetRecord assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)) {}

QString AppSchemeHandler::resource_for(const AssetRecord& assets, const QString& request_path) {
    // Qt's own channel script, which the page loads before its module.
    if (request_path == QLatin1String("/qwebchannel.js")) return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    QString path = request_path;
    if (path.isEmpty() || !path.startsWith('/')) path.prepend('/');
    // Refuse anything that climbs out of the page's folder.
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    // Whole parts are compared, so a name such as `a..b.js` passes.
    for (const QString& part : parts)
        if (part == QLatin1String("..") || part == QLatin1String(".")) return {};
    const QString last = parts.isEmpty() ? QString() : parts.last();
    const QString root = QString::fromStdString(assets.resource_root);
    // The last part decides: "/settings/profile" and "/" give the index, "/assets/app.js" gives
    // itself. A missing file with a dot in its name is therefore not found instead of answered
    // with the index.
    if (last.isEmpty() || !last.contains('.')) return root + '/' + QString::fromStdString(assets.index);
    return root + '/' + parts.join('/');
}

QByteArray AppSchemeHandler::content_type_for(const QString& path) {
    // Only the text after the last dot counts, in any case: `app.min.JS` is a script.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    return "application/octet-stream";
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QString::fromStdString(assets_.host)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString resource = resource_for(assets_, url.path());
    QFile file(resource);
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job reads the buffer after this method has returned, so it cannot live on the stack. As
    // the job's child it is deleted with the job.
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(content_type_for(resource), buffer);
}

}  // namespace shell
