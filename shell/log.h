#pragma once
// Log records of the whole process. Every record carries a target (the module
// path of its source), the source location, a level and the time it was
// logged. The logging facility starts the process-wide sink; records logged
// before that are held and handed to it when it starts.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    // Empty when the record has no source file.
    std::string_view file;
    // Zero or less when the record has no line.
    int line;
    std::string_view message;
    std::chrono::system_clock::time_point time{};
};

using Sink = std::function<void(const Record&)>;

// Targets under which library output is logged, so that the logging
// facility's per-module filters apply to it. A filter covers the named module
// and its submodules ("<name>::...").
namespace library {
inline constexpr std::string_view kHttpClient = "curl";
inline constexpr std::string_view kHttpCookies = "curl::cookies";
inline constexpr std::string_view kHttp1 = "curl::http1";
inline constexpr std::string_view kHttp2 = "curl::http2";
inline constexpr std::string_view kHttpConnect = "curl::connect";
inline constexpr std::string_view kTls = "openssl";
inline constexpr std::string_view kSql = "sqlite";
}  // namespace library

// Routes records to one sink. Until `start`, records logged while no sink is
// set are held (at most kMaxHeld, later ones are dropped), so that start-up
// warnings logged before the logging facility exists still reach the log.
class Hub {
public:
    static constexpr std::size_t kMaxHeld = 1000;

    // Replaces the sink and leaves the held records alone.
    void set_sink(Sink sink);
    // Installs the sink, hands it the held records in their order, and stops
    // holding. The sink must not log through this hub.
    void start(Sink sink);
    void write(const Record& record);

private:
    struct Held {
        Level level;
        std::string target;
        std::string file;
        int line;
        std::string message;
        std::chrono::system_clock::time_point time;
    };

    std::mutex mutex_;
    std::shared_ptr<const Sink> sink_;
    bool started_ = false;
    std::vector<Held> held_;
};

// The process's hub, used by the functions below; lives until the process ends.
Hub& process_hub();

// Replaces the process-wide sink; thread-safe.
void set_sink(Sink sink);
// Starts the process-wide sink (see Hub::start).
void start(Sink sink);
void write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message);
std::string_view level_name(Level level);

}  // namespace shell::log

#define VBD_LOG(level, target, ...)                                                   \
    ::shell::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VBD_ERROR(target, ...) VBD_LOG(::shell::log::Level::Error, target, __VA_ARGS__)
#define VBD_WARN(target, ...) VBD_LOG(::shell::log::Level::Warn, target, __VA_ARGS__)
#define VBD_INFO(target, ...) VBD_LOG(::shell::log::Level::Info, target, __VA_ARGS__)
#define VBD_DEBUG(target, ...) VBD_LOG(::shell::log::Level::Debug, target, __VA_ARGS__)
