/*
 * Passes log records to a replaceable sink, with one hub serving the whole process. Before start,
 * records that find no sink are stored as owned copies; start replays them and ends the storing.
 * The mutex guards the sink pointer, the started flag and the stored records.
 */
#include "shell/log.h"

namespace shell::log {

void Hub::set_sink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(mutex_);
    sink_ = std::move(next);
}

void Hub::start(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    // The held records are handed over under the lock, so that no record
    // logged meanwhile overtakes them.
    std::lock_guard lock(mutex_);
    started_ = true;
    std::vector<Held> held = std::move(held_);
    held_.clear();
    held_.shrink_to_fit();
    sink_ = std::move(next);
    // Starting with an empty sink discards the held records, and later ones are dropped until a
    // sink is set.
    if (!sink_) return;
    for (const Held& h : held) (*sink_)(Record{h.level, h.target, h.file, h.line, h.message, h.time});
}

void Hub::write(const Record& record) {
    // The shared pointer keeps the sink alive if another thread replaces it, and lets it run
    // outside the lock.
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
        if (!sink && !started_ && held_.size() < kMaxHeld) {
            // The record only holds views, so their text must be copied to outlive this call.
            held_.push_back(Held{record.level, std::string(record.target), std::string(record.file), record.line,
                                 std::string(record.message), record.time});
        }
    }
    if (sink) (*sink)(record);
}

Hub& process_hub() {
    // Never destroyed: threads may still log while static objects go away.
    static Hub* hub = new Hub;
    return *hub;
}

void set_sink(Sink sink) { process_hub().set_sink(std::move(sink)); }

void start(Sink sink) { process_hub().start(std::move(sink)); }

void write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message) {
    process_hub().write(Record{level, target, file, line, message, std::chrono::system_clock::now()});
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
