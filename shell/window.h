#pragma once
// One window of the application: a fixed frame around the web view that shows
// the embedded page, with the command bridge attached to its page.

#include "shell/context.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <cstdint>
#include <string>

class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;
class QWebChannel;

namespace shell {

class Application;
class Window;

// The object the page reaches through the web channel as `bridge`.
class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Application& app, Window& window);

    // Main thread only. Dropped silently when the page has since changed.
    void send_answer(std::uint64_t generation, int call_id, bool ok, const std::string& json);
    void send_event(const std::string& name, const std::string& payload_json);

    std::uint64_t generation() const { return generation_; }
    // A new page listens for nothing yet; what the old one listened for is
    // reported as no longer listened.
    void next_generation();
    // Any thread.
    bool is_listening(std::string_view event) const;

public slots:
    void invoke(int callId, const QString& name, const QString& payloadKind, const QString& payload,
                const QString& headersJson);
    // The page has (on) or no longer has (off) a handler for the event `name`.
    void listening(const QString& name, bool on);

signals:
    void answered(int callId, bool ok, const QString& json);
    void nativeEvent(const QString& name, const QString& payloadJson);

private:
    // Whether the window shows the application's own page (main thread).
    bool own_page() const;

    Application& app_;
    Window& window_;
    std::uint64_t generation_ = 0;
    mutable std::mutex listened_mutex_;
    std::set<std::string, std::less<>> listened_;
};

class Window : public QWidget {
    Q_OBJECT
public:
    // Renderers that die this many times within kRendererRestartSpan are not started again.
    static constexpr int kRendererRestarts = 3;
    static constexpr std::chrono::minutes kRendererRestartSpan{5};

    Window(Application& app, const WindowConfig& config, QWebEngineProfile* profile, const std::string& start_url);
    ~Window() override;

    const std::string& label() const { return label_; }
    Bridge& bridge() { return *bridge_; }
    QWebEnginePage* page() const;
    // The origin ("scheme://host") of the page shown now.
    std::string page_origin() const;

    void show_window();
    void hide_window();
    void unminimize();
    void focus_window();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_renderer_terminated(int status, int exit_code);
    void show_context_menu(const QPoint& at);

    Application& app_;
    std::string label_;
    std::string start_url_;
    std::deque<std::chrono::steady_clock::time_point> renderer_deaths_;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    Bridge* bridge_ = nullptr;
};

}  // namespace shell
