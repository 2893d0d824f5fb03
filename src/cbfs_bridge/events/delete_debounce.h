#pragma once
// The delete debouncer: deletions grouped per data room and reported as the
// folders and files that were really deleted.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vbd::cbfs_bridge::events {

inline constexpr std::chrono::milliseconds kDeleteReceiveDeadline{100};
inline constexpr std::chrono::seconds kDeleteSequenceTimeout{2};

// A move or rename onto `path` asks for the deletions at, above or below it to be
// reported first: until the page has them the server still holds the deleted item
// there and refuses the move. `done` is fulfilled once they are emitted.
struct DeleteFlush {
    std::string path;
    std::shared_ptr<std::promise<void>> done;
};
using DeleteMessage = std::variant<FileSystemEvent, DeleteFlush>;
using DeleteSender = Sender<DeleteMessage>;
inline constexpr std::chrono::milliseconds kDeleteFlushWait{1000};

struct DeleteEntry {
    FileSystemEvent event;
    bool is_folder = false;
    // The path the kit raised it at; `event.path` is where the moves raised after it took the item.
    std::string raised_path;
};

struct DeleteSequence {
    std::optional<std::string> root;
    std::vector<DeleteEntry> entries;
    std::chrono::steady_clock::time_point last_added;
};

namespace analysis {
struct SingleFolder {
    std::string folder;
};
struct MultipleFolders {
    std::vector<std::string> folders;
};
struct IndividualFiles {};
struct Mixed {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};
}  // namespace analysis
using DeleteSequenceAnalysis =
    std::variant<analysis::SingleFolder, analysis::MultipleFolders, analysis::IndividualFiles, analysis::Mixed>;

// Starts the thread in `worker`; it ends when stopped or when every sender is
// gone, emitting the sequences that are already due.
DeleteSender spawn_delete_debouncer(WorkerThread& worker);
BridgeStatus queue_delete_event(FileSystemEvent event);

shell::Result<std::string, std::string> normalize_delete_path(const std::string& path);
shell::Result<DeleteSequenceAnalysis, std::string> analyze_delete_sequence(const DeleteSequence& sequence);
void add_to_delete_sequence(std::vector<DeleteSequence>& sequences, FileSystemEvent event,
                            std::optional<std::string> raised_path = std::nullopt);
// One event off the channel. A move_item (a rename or move the kit reported)
// carries the deletions the kit raised before it to where their items went, and
// is kept in `moves` for those that come after it; a deletion joins its
// sequence at the path its item has after the moves raised after it.
void take_delete_channel_event(std::vector<DeleteSequence>& sequences, MoveLog& moves, FileSystemEvent event);
// Emits what the analysis of each sequence keeps, in creation order.
void process_delete_sequences(std::vector<DeleteSequence>& sequences);
// Emits and removes the sequences holding a deletion at, above or below `path`; the others stay open.
void process_delete_sequences_touching(std::vector<DeleteSequence>& sequences, const std::string& path);
// Has the debouncer emit the waiting deletions `process_delete_sequences_touching` picks,
// after those already sent to it; waits `wait` at most. Not with `release_order_mutex` held.
void flush_deletions_at(const std::string& path, std::chrono::milliseconds wait = kDeleteFlushWait);
// Emits and removes the sequences whose time-out has passed by `now`; the others stay open.
void process_expired_delete_sequences(std::vector<DeleteSequence>& sequences,
                                      std::chrono::steady_clock::time_point now);
// Orderly end: expired sequences are still emitted, open ones dropped; leaves `sequences` empty.
void end_delete_sequences(std::vector<DeleteSequence>& sequences, std::chrono::steady_clock::time_point now);

}  // namespace vbd::cbfs_bridge::events
