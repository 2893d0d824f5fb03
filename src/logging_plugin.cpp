#include "src/logging_plugin.h"

#include "platform/known_folders.h"
#include "shell/ipc.h"
#include "src/support/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

namespace vbd::logging_plugin {
namespace {

namespace fs = std::filesystem;
using shell::log::Level;
using shell::log::Record;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// ---- text helpers ----------------------------------------------------------

using support::text::utf8_lossy;

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string redact_path_text(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return "<empty>";
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    const auto depth = std::count(text.begin(), text.end(), '/') + 1;
    return fmt::format("path#{:016x}(depth={})", fnv1a64(text), depth);
}

// Texts from the page must not break the one-record-one-line rule (nor carry
// terminal escapes), so C0, DEL and C1 controls are written as escapes.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// ---- the source text of a line ---------------------------------------------

std::string shorten_source_file(std::string_view file) {
    std::string text(file);
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto src = text.find("src/");
    return src == std::string::npos ? text : text.substr(src);
}

bool ends_with_colon_digits(std::string_view text, std::size_t& cut) {
    std::size_t digits = 0;
    while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9')
        ++digits;
    if (digits == 0 || digits == text.size() || text[text.size() - 1 - digits] != ':') return false;
    cut = text.size() - 1 - digits;
    return true;
}

struct PageLocation {
    std::string function;
    std::string path;
};

std::optional<PageLocation> parse_page_location(std::string_view location, std::string_view target) {
    const auto at = location.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = location.substr(at + 1);
    const auto src = after.find("/src/");
    if (src == std::string_view::npos) return std::nullopt;
    std::string_view path = after.substr(src + 1);
    if (!path.empty() && target.ends_with(':')) path.remove_suffix(1);
    path = path.substr(0, path.find('?'));
    std::size_t cut = 0;
    if (ends_with_colon_digits(path, cut)) {
        path = path.substr(0, cut);
        if (ends_with_colon_digits(path, cut)) path = path.substr(0, cut);
    }
    return PageLocation{std::string(location.substr(0, at)), std::string(path)};
}

std::string format_log_target(std::string_view target, std::string_view file, int line) {
    if (target.starts_with("webview:console")) {
        return file.empty() ? std::string("Console") : fmt::format("Console {}", shorten_source_file(file));
    }
    if (target.starts_with("webview:")) {
        auto location = parse_page_location(target.substr(8), target);
        return location ? fmt::format("Frontend {} {}", location->function, location->path) : std::string("Frontend");
    }
    if (target.starts_with("vaultbays_drive_lib:")) {
        if (!file.empty() && line > 0) return fmt::format("Backend {}:{}", shorten_source_file(file), line);
        return fmt::format("Backend {}", target);
    }
    return std::string(target);
}

// ---- spdlog formatter and sinks ---------------------------------------------

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

std::string_view view(spdlog::string_view_t text) { return {text.data(), text.size()}; }

// "[%Y-%m-%d %H:%M:%S] LEVEL [source] message\n", local time, no colours.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[64];
        const std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        const std::string_view file = msg.source.filename != nullptr ? msg.source.filename : "";
        fmt::format_to(std::back_inserter(dest), "[{}] {} [{}] {}\n", std::string_view(stamp, stamp_len),
                       shell::log::level_name(from_spdlog(msg.level)),
                       escape_controls(format_log_target(view(msg.logger_name), file, msg.source.line)),
                       view(msg.payload));
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(std::FILE* out)
        : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineFormatter>()), out_(out) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

private:
    std::FILE* out_;
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates each missing folder of `dir` with mode 0700.
shell::Status<> create_private_folders(const fs::path& dir) {
    fs::path current;
    for (const fs::path& part : dir) {
        current /= part;
        if (current == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int error = errno;
        std::error_code ec;
        if (error == EEXIST && fs::is_directory(current, ec)) continue;
        return shell::Err(fmt::format("Failed to create the log folder {}: {}", dir.string(), errno_text(error)));
    }
    return shell::ok();
}

constexpr std::string_view kActiveName = "logs.log";

// "logs_YYYY-MM-DD_HH-MM-SS.log"
bool is_dated_name(std::string_view name) {
    constexpr std::string_view pattern = "logs_0000-00-00_00-00-00.log";
    if (name.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] == '0' ? (name[i] < '0' || name[i] > '9') : name[i] != pattern[i]) return false;
    }
    return true;
}

std::string dated_name(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("logs_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// `logs.log` with its size limit and rotation. Each record's line is appended
// to a pending buffer and flushed at once; what cannot be written stays
// pending and goes out with the next record.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path dir, std::uint64_t max_bytes, Clock now)
        : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineFormatter>()),
          dir_(std::move(dir)),
          active_(dir_ / kActiveName),
          max_bytes_(max_bytes),
          now_(std::move(now)) {}

    ~RotatingFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates the folder, opens the active file, rotates it when full and
    // removes surplus dated files.
    shell::Status<> open_at_start() {
        std::lock_guard lock(mutex_);
        if (auto created = create_private_folders(dir_); !created.ok()) return created;
        std::string error;
        if (!open_active(error)) return shell::Err(error);
        if (size_ >= max_bytes_ && !rotate(error)) report(error);
        if (!remove_dated_except(2, error)) report(error);
        return shell::ok();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        pending_.append(line.data(), line.size());
        flush_pending();
    }
    void flush_() override {}

private:
    bool open_active(std::string& error) {
        fd_ = ::open(active_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error = fmt::format("Failed to open the log file {}: {}", active_.string(), errno_text(errno));
            return false;
        }
        struct stat st {};
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return true;
    }

    void close_active() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::vector<std::string> dated_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            std::string name = entry.path().filename().string();
            if (is_dated_name(name)) names.push_back(std::move(name));
        }
        // The names differ only in their date-time text.
        std::sort(names.begin(), names.end());
        return names;
    }

    bool remove_dated_except(std::size_t keep, std::string& error) {
        const auto names = dated_files();
        for (std::size_t i = 0; i + keep < names.size(); ++i) {
            std::error_code ec;
            fs::remove(dir_ / names[i], ec);
            if (ec) {
                error = fmt::format("Failed to remove the old log file {}: {}", (dir_ / names[i]).string(), ec.message());
                return false;
            }
        }
        return true;
    }

    bool rotate(std::string& error) {
        close_active();
        std::error_code ec;
        if (!fs::exists(active_, ec)) return open_active(error);
        if (!remove_dated_except(1, error)) return false;
        const fs::path dated = dir_ / dated_name(now_());
        if (fs::exists(dated, ec)) {
            fs::path aside = dated;
            aside += ".bak";
            fs::rename(dated, aside, ec);
            if (ec) {
                error = fmt::format("Failed to set aside the log file {}: {}", dated.string(), ec.message());
                return false;
            }
        }
        fs::rename(active_, dated, ec);
        if (ec) {
            error = fmt::format("Failed to rotate the log file {}: {}", active_.string(), ec.message());
            return false;
        }
        return open_active(error);
    }

    void flush_pending() {
        std::string error;
        if (fd_ < 0 && !open_active(error)) return report(error);
        if (size_ > 0 && size_ + pending_.size() > max_bytes_ && !rotate(error)) return report(error);
        std::size_t written = 0;
        while (written < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + written, pending_.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = fmt::format("Failed to write the log file {}: {}", active_.string(), errno_text(errno));
                close_active();
                break;
            }
            written += static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        pending_.erase(0, written);
        if (!error.empty()) report(error);
    }

    static void report(const std::string& error) { std::fprintf(stderr, "%s\n", error.c_str()); }

    fs::path dir_;
    fs::path active_;
    std::uint64_t max_bytes_;
    Clock now_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string pending_;
};

// ---- filters ----------------------------------------------------------------

struct ModuleFilter {
    std::string_view module;
    std::optional<Level> max;  // none: off
};

constexpr ModuleFilter kModuleFilters[] = {
    {shell::log::library::kHttpClient, Level::Error}, {shell::log::library::kHttpCookies, Level::Error},
    {shell::log::library::kSql, Level::Error},        {shell::log::library::kHttp1, std::nullopt},
    {shell::log::library::kHttp2, std::nullopt},      {shell::log::library::kHttpConnect, std::nullopt},
    {shell::log::library::kTls, std::nullopt},
};

bool covers(std::string_view module, std::string_view target) {
    return target.starts_with(module) &&
           (target.size() == module.size() || target.substr(module.size()).starts_with("::"));
}

// ---- page arguments -----------------------------------------------------------

const nlohmann::json* argument(const shell::InvokeRequest& req, const char* key) {
    const auto* object = std::get_if<nlohmann::json>(&req.payload);
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() || it->is_null() ? nullptr : &*it;
}

std::string invalid_args(const shell::InvokeRequest& req, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, req.command, detail);
}

shell::Result<std::optional<std::string>> optional_text(const shell::InvokeRequest& req, const char* key) {
    if (argument(req, key) == nullptr) return std::optional<std::string>{};
    auto text = shell::args::text(req, key);
    if (!text.ok()) return shell::Err(text.error());
    return std::optional<std::string>(std::move(text).value());
}

shell::Result<std::optional<std::uint32_t>> optional_u32(const shell::InvokeRequest& req, const char* key) {
    const nlohmann::json* value = argument(req, key);
    if (value == nullptr) return std::optional<std::uint32_t>{};
    const bool in_range = value->is_number_unsigned()
                              ? value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                              : value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
                                    value->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (in_range) return std::optional<std::uint32_t>(value->get<std::uint32_t>());
    const char* kind = value->is_number_integer() ? "value" : "type";
    return shell::Err(
        invalid_args(req, key, fmt::format("invalid {}: {}, expected u32", kind, shell::args::unexpected(*value))));
}

shell::Result<Level> page_level(const shell::InvokeRequest& req) {
    auto level = shell::args::int32(req, "level");
    if (!level.ok()) return shell::Err(level.error());
    if (*level < 1 || *level > 5) {
        return shell::Err(invalid_args(
            req, "level",
            fmt::format("invalid value: {}, expected a level from 1 (error) to 5 (trace)",
                        shell::args::unexpected(nlohmann::json(*level)))));
    }
    return static_cast<Level>(*level);
}

}  // namespace

// ---- the facility ---------------------------------------------------------------

struct LoggingFacility::Outputs {
    Level overall;
    std::vector<spdlog::sink_ptr> sinks;

    bool accepts(Level level, std::string_view target) const {
        const ModuleFilter* match = nullptr;
        for (const auto& filter : kModuleFilters) {
            if (covers(filter.module, target) && (match == nullptr || filter.module.size() > match->module.size()))
                match = &filter;
        }
        const std::optional<Level> max = match != nullptr ? match->max : std::optional<Level>(overall);
        return max.has_value() && level <= *max;
    }

    void write(const Record& record) const {
        if (!accepts(record.level, record.target)) return;
        const std::string file(record.file);  // spdlog wants a terminated file name
        const spdlog::source_loc location{file.empty() ? nullptr : file.c_str(), record.line > 0 ? record.line : 0,
                                          nullptr};
        const spdlog::details::log_msg msg(record.time, location,
                                           spdlog::string_view_t(record.target.data(), record.target.size()),
                                           to_spdlog(record.level),
                                           spdlog::string_view_t(record.message.data(), record.message.size()));
        for (const auto& sink : sinks) {
            try {
                sink->log(msg);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Failed to write a log line: %s\n", e.what());
            }
        }
    }
};

LoggingFacility::LoggingFacility(LoggingOptions options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

LoggingFacility::~LoggingFacility() = default;

shell::Status<> LoggingFacility::start() {
    fs::path dir;
    if (options_.log_dir) {
        dir = *options_.log_dir;
    } else {
        auto folder = log_folder();
        if (!folder.ok()) return shell::Err(folder.error());
        dir = std::move(folder).value();
    }
    auto file = std::make_shared<RotatingFileSink>(dir, options_.max_file_bytes, options_.now);
    if (auto opened = file->open_at_start(); !opened.ok()) return opened;

    auto outputs = std::make_shared<Outputs>();
    outputs->overall = options_.level.value_or(Level::Debug);
    outputs->sinks.push_back(std::make_shared<ConsoleSink>(options_.console));
    outputs->sinks.push_back(std::move(file));
    outputs_ = outputs;

    shell::log::Hub& hub = options_.hub != nullptr ? *options_.hub : shell::log::process_hub();
    hub.start([outputs](const Record& record) { outputs->write(record); });
    return shell::ok();
}

void LoggingFacility::write(const Record& record) {
    if (outputs_) return outputs_->write(record);
    (options_.hub != nullptr ? *options_.hub : shell::log::process_hub()).write(record);
}

bool LoggingFacility::handle(std::string_view operation, shell::InvokeRequest& request) {
    if (operation != "log") return false;
    auto level = page_level(request);
    if (!level.ok()) return request.responder->reject(level.error()), true;
    auto message = shell::args::text(request, "message");
    if (!message.ok()) return request.responder->reject(message.error()), true;
    auto location = optional_text(request, "location");
    if (!location.ok()) return request.responder->reject(location.error()), true;
    auto file = optional_text(request, "file");
    if (!file.ok()) return request.responder->reject(file.error()), true;
    auto line = optional_u32(request, "line");
    if (!line.ok()) return request.responder->reject(line.error()), true;

    // The source text of every line is escaped when it is composed; the
    // message is escaped here, as native messages stay unchanged.
    const std::string target = location->has_value() && !location->value().empty() ? "webview:" + **location : "webview";
    const std::string file_text = file->value_or("");
    const std::string text = escape_controls(*message);
    const int line_number = static_cast<int>(std::min<std::uint32_t>(
        line->value_or(0), static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    write(Record{*level, target, file_text, line_number, text, options_.now()});
    request.responder->resolve_json("null");
    return true;
}

std::unique_ptr<shell::Facility> build_logging_plugin(std::optional<shell::log::Level> level) {
    LoggingOptions options;
    options.level = level;
    return std::make_unique<LoggingFacility>(std::move(options));
}

shell::Result<std::filesystem::path> log_folder() {
    namespace known = platform::known_folders;
    if (!known::local_app_data_env() && !known::user_profile())
        return shell::Err(std::string("Failed to compose the log folder: neither XDG_DATA_HOME nor HOME is set"));
    return known::local_app_data() / "Tavex" / "Vaultbays Drive" / "Logs";
}

// ---- redaction --------------------------------------------------------------------

std::string redact_path(const std::filesystem::path& path) { return redact_path_text(utf8_lossy(path.native())); }

std::string redact_path_lossy(std::filesystem::path path) { return redact_path_text(utf8_lossy(path.native())); }

std::string redact_name(std::string_view name) {
    if (name.empty()) return "<empty>";
    return fmt::format("name#{:016x}", fnv1a64(utf8_lossy(name)));
}

std::string redact_name_slice(std::span<const std::uint8_t> name) {
    return redact_name(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

}  // namespace vbd::logging_plugin
