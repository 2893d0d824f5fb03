#include "shell/log.h"

#include <memory>
#include <mutex>

namespace shell::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
}  // namespace

void set_sink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(Record{level, target, file, line, message});
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

}  // namespace shell::log
