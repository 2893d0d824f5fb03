#pragma once
// Log records of the whole process. Every record carries a target (the module
// path of its source), the source location and a level. Until a sink is
// installed by the logging facility, records go nowhere.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace shell::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;
    int line;
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink; thread-safe.
void set_sink(Sink sink);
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
