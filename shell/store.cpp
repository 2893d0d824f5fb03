/*
 * Keeps named JSON objects in memory, mirrors each to a file of its own, and answers the page's
 * store operations. The facility opens a store once per id and hands out shared pointers to that
 * one object. Changes go through a guard that holds the store's mutex; releasing it raises the
 * version and publishes the new state, and a save then writes the file if the version moved since
 * the last one. Locks are taken in a fixed order: save mutex, state mutex, publisher mutex. A
 * guard must release before it saves, because the save takes the state mutex again.
 */
#include "shell/store.h"

#include "platform/atomic_file.h"

#include "shell/app_handle.h"
#include "shell/application.h"
#include "shell/ipc.h"
#include "shell/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace store_detail {

// Where change events go. Shared with the stores, so a store that native code
// still holds after the facility is gone publishes nothing instead of touching
// a dead application.
struct Publisher {
    // Guards app and is held for the whole emit, so detach waits for an event in flight and the
    // application is not used after detach returns.
    std::mutex mutex;
    AppHandle* app = nullptr;

    // Called with the store's mutex held, so whatever emit runs on this thread must not lock that
    // store or attach or detach the publisher.
    void publish(const std::string& id, const json& state, const std::optional<std::string>& source) {
        std::lock_guard lock(mutex);
        if (app == nullptr) return;
        // Both branches are spelled as json so that the conditional has one type; a change without
        // a source sends null.
        json payload = {{"store", id}, {"state", state}, {"source", source ? json(*source) : json(nullptr)}};
        try {
            (void)app->emit(kStoreChangeEvent, payload);
        } catch (const json::type_error&) {
            // A native text that is not UTF-8 cannot be sent as JSON: send it
            // with replacement characters, as the file holds it.
            (void)app->emit(kStoreChangeEvent,
                            json::parse(payload.dump(-1, ' ', false, json::error_handler_t::replace)));
        }
    }
};

}  // namespace store_detail

namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell::store";
constexpr const char* kFileSuffix = ".json";
// Temporary and set-aside names begin like the store's file but do not end in ".json", so
// store_ids does not list them as stores.
constexpr const char* kTempInfix = ".json.tmp-";
constexpr const char* kCorruptInfix = ".json.corrupt-";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Store ids become file names, so they are kept to a safe alphabet.
bool valid_id(std::string_view id) {
    // The limit leaves room for the longest additions: 128 characters plus ".json.corrupt-" (14)
    // and a 16-character stamp make 158. Rejecting '.' and '/' keeps an id such as "../x" from
    // leaving the folder.
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string invalid_id_text(std::string_view id) {
    // Dumping the id as a JSON string quotes it and escapes control characters, and the replace
    // handler keeps bytes that are not UTF-8 from throwing here.
    return fmt::format("invalid store id {}: only letters, digits, '-' and '_' are allowed",
                       json(std::string(id)).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Indent -1 gives one compact line, as sent to the page; save passes 2 for the file. Invalid UTF-8
// becomes replacement characters, where the default handler would throw.
std::string dump(const json& value, int indent = -1) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

Status<> ensure_private_folder(const fs::path& folder) {
    if (auto made = platform::ensure_private_folder(folder); !made.ok())
        return Err("cannot create the store folder: " + made.error());
    return ok();
}

// The folder is ensured on each write, not at startup, so a program that only reads stores does
// not create it.
Status<> write_atomically(const fs::path& folder, const std::string& name, std::string_view text) {
    if (auto made = ensure_private_folder(folder); !made.ok()) return made;
    return platform::write_file_atomically(folder / name, text, 0600);
}

// Leftovers of writes that a crash interrupted.
void remove_stale_temp_files(const fs::path& folder, const std::string& id) {
    std::error_code ec;
    // The prefix contains the whole id and the infix, so cleaning up for "a" leaves
    // "ab.json.tmp-1" alone.
    const std::string prefix = id + kTempInfix;
    // A folder that does not exist sets ec in the constructor, and the loop body does not run.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
    }
}

// JSON text parsed strictly: a key repeated inside one object makes the text
// unreadable, since readers disagree on which value it holds.
struct Parsed {
    std::optional<json> value;
    std::string problem;  // never quotes the text, which may hold a token
};

// The parser alone would accept a repeated key and keep one of its values, so a callback tracks
// the keys seen. The stack holds one set per open object: {"a":{"b":1},"b":2} passes because the
// two "b" are in different sets, while {"a":1,"a":2} fails on the second insert.
Parsed parse_store_text(const std::string& text) {
    std::vector<std::set<std::string>> objects;
    bool repeated = false;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: objects.emplace_back(); break;
            case json::parse_event_t::key:
                if (!objects.empty() && !objects.back().insert(parsed.get<std::string>()).second) repeated = true;
                break;
            case json::parse_event_t::object_end:
                if (!objects.empty()) objects.pop_back();
                break;
            default: break;
        }
        // True keeps the parsed element; false would drop it from the result.
        return true;
    };
    try {
        json value = json::parse(text, check);
        if (repeated) return {std::nullopt, "a key is repeated within one object"};
        // The rest of the code looks up and sets keys on the state, so valid JSON such as [1] or
        // null is refused as well.
        if (!value.is_object()) return {std::nullopt, "the text is not a JSON object"};
        return {std::move(value), {}};
    } catch (const json::parse_error& e) {
        // Only the position is reported, because the exception's own message quotes the last text
        // read. An empty file ends up here too, as it is not valid JSON.
        return {std::nullopt, fmt::format("not valid JSON at byte {}", e.byte)};
    }
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    char buffer[32];
    // The stamp has no colons or spaces, sorts by time, and its 16 characters plus the terminator
    // fit the buffer.
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

// Renames a corrupt file out of the way; answers its new name, or none.
std::optional<std::string> keep_aside(const fs::path& folder, const std::string& id) {
    const fs::path file = folder / (id + kFileSuffix);
    std::string name = id + kCorruptInfix + utc_stamp();
    std::error_code ec;
    // rename would silently replace an existing target, so a second corrupt copy within the same
    // second gets "-1", the next "-2", and so on.
    for (int n = 1; fs::exists(folder / name, ec); ++n) name = id + kCorruptInfix + utc_stamp() + "-" + std::to_string(n);
    if (::rename(file.c_str(), (folder / name).c_str()) != 0) return std::nullopt;
    return name;
}

// Reads the whole file. The missing flag separates "no file", which is a normal new store, from an
// empty file, which open treats as corrupt.
Result<std::string> read_file(const fs::path& file, bool& missing) {
    missing = false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file there (ENOTDIR: something else stands where the folder would be).
        if (errno == ENOENT || errno == ENOTDIR) {
            missing = true;
            return std::string();
        }
        // Other open errors, such as a denied permission, are reported and not taken as an empty
        // store.
        return Err(errno_text(errno));
    }
    struct stat st {};
    // A file left open to others by an older copy is made private on first use.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no failure; the read is
            // tried again.
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause is kept first.
            const int err = errno;
            ::close(fd);
            return Err(errno_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string key_not_found_text(std::string_view key) { return fmt::format("key not found: {}", key); }

// ---- Store -------------------------------------------------------------------

Store::Store(fs::path folder, std::string id, json state, std::shared_ptr<store_detail::Publisher> publisher)
    : folder_(std::move(folder)), id_(std::move(id)), publisher_(std::move(publisher)), state_(std::move(state)) {}

// Built from two const members, so it needs no lock.
fs::path Store::file() const { return folder_ / (id_ + kFileSuffix); }

Result<std::shared_ptr<Store>> Store::open(fs::path folder, std::string id,
                                           std::shared_ptr<store_detail::Publisher> publisher) {
    // The id must pass before it is joined to a path, since the next steps delete and rename files
    // by that name.
    if (!valid_id(id)) return Err(invalid_id_text(id));
    remove_stale_temp_files(folder, id);
    bool missing = false;
    auto text = read_file(folder / (id + kFileSuffix), missing);
    // Starting empty here would let the next save replace a file that exists but could not be
    // read, so the open fails instead.
    if (!text.ok()) return Err(fmt::format("failed to load store {}: {}", id, text.error()));
    json state = json::object();
    if (!missing) {
        Parsed parsed = parse_store_text(*text);
        if (parsed.value) {
            state = std::move(*parsed.value);
        } else if (auto aside = keep_aside(folder, id)) {
            VBD_WARN(kTarget, "Store {}: {}{} is unreadable ({}); kept aside as {}, starting empty", id, id,
                     kFileSuffix, parsed.problem, *aside);
        } else {
            VBD_WARN(kTarget, "Store {}: {}{} is unreadable ({}) and could not be kept aside; starting empty", id,
                     id, kFileSuffix, parsed.problem);
        }
    }
    // The constructor is private, which rules out make_shared. Both version counters start at 0,
    // so a store just opened counts as saved and no file is written until something changes.
    return std::shared_ptr<Store>(new Store(std::move(folder), std::move(id), std::move(state), std::move(publisher)));
}

Store::Guard Store::lock() { return lock_for(std::nullopt); }

Store::Guard Store::lock_for(std::optional<std::string> source) {
    // The guard shares ownership of the store, so the mutex it has locked cannot be destroyed
    // under it.
    return Guard(shared_from_this(), std::move(source));
}

// The temporary guard lives until the end of the statement, so the value is copied out while the
// lock is still held.
Result<json> Store::get(std::string_view key) { return lock().get(key); }

// If the key already holds this value, commit publishes nothing, yet it still retries a change
// that an earlier save failed to write.
Status<> Store::set(const std::string& key, json value) {
    auto guard = lock();
    guard.set(key, std::move(value));
    return guard.commit();
}

// Removing a key that is not there also answers ok; use a guard to learn whether it existed.
Status<> Store::remove(std::string_view key) {
    auto guard = lock();
    guard.remove(key);
    return guard.commit();
}

// save_mutex_ is held for the whole write, so two saves cannot finish out of order and leave the
// older text on disk. The state is turned into text under mutex_, together with the version it
// belongs to.
Status<> Store::save() {
    std::lock_guard saving(save_mutex_);
    std::string text;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        if (version_ == saved_version_) return ok();
        version = version_;
        text = dump(state_, 2) + "\n";
    }
    // Written outside the store's lock: readers and writers never wait for the disk.
    if (auto written = write_atomically(folder_, id_ + kFileSuffix, text); !written.ok())
        return Err(fmt::format("failed to save store {}: {}", id_, written.error()));
    // Records the version that was written, not the current one. If version 5 was copied and a
    // change made it 6 during the write, 5 is stored here and the next save sees 6 and writes
    // again. A failed write returns earlier, so the change stays due.
    saved_version_ = version;
    return ok();
}

// Holding save_mutex_ throughout keeps a running save from putting the file back after the unlink.
// The store object stays loaded and usable, and a later change creates the file again.
Status<> Store::destroy(std::optional<std::string> source) {
    std::lock_guard saving(save_mutex_);
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        const bool changed = !state_.empty();
        state_ = json::object();
        // The version rises even when the store was already empty, so if the unlink fails, the
        // next save still has something to write: the empty object.
        version = ++version_;
        if (changed) publisher_->publish(id_, state_, source);
    }
    if (::unlink(file().c_str()) != 0 && errno != ENOENT)
        return Err(fmt::format("failed to remove store {}: {}", id_, errno_text(errno)));
    // Marks the emptied state as saved; otherwise the next save would recreate the file. A change
    // made since the lock was released has a higher version and is still due.
    saved_version_ = version;
    return ok();
}

// ---- Store::Guard --------------------------------------------------------------

Store::Guard::Guard(std::shared_ptr<Store> store, std::optional<std::string> source)
    : store_(std::move(store)), lock_(store_->mutex_), source_(std::move(source)) {}

Store::Guard::~Guard() {
    // True after release or commit, and for a guard that was moved from, whose store pointer is
    // null. A caller that releases explicitly therefore has to save by itself.
    if (!lock_.owns_lock()) return;
    // Copied first because release resets changed_.
    const bool changed = changed_;
    release();
    // Only a guard that changed something writes; a read never touches the disk.
    if (!changed) return;
    // A destructor cannot hand the error back, so it is logged; callers that need it use commit.
    if (auto saved = store_->save(); !saved.ok()) VBD_ERROR(kTarget, "{}", saved.error());
}

const json* Store::Guard::find(std::string_view key) const {
    // The pointer returned refers into the store's state. It is valid only while the guard holds
    // the lock and the key is neither changed nor removed.
    auto it = store_->state_.find(key);
    return it == store_->state_.end() ? nullptr : &*it;
}

Result<json> Store::Guard::get(std::string_view key) const {
    if (const json* value = find(key)) return *value;
    return Err(key_not_found_text(key));
}

bool Store::Guard::has(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> Store::Guard::keys() const {
    // The names are copied, so the list stays usable after the lock is released. They come in
    // sorted order, as json keeps objects in an ordered map.
    std::vector<std::string> out;
    for (const auto& item : store_->state_.items()) out.push_back(item.key());
    return out;
}

// A reference, not a copy: do not use it after release. None of the accessors check that the lock
// is still held.
const json& Store::Guard::state() const { return store_->state_; }

// The comparison is json's, which treats 1 and 1.0 as equal, so replacing one with the other
// counts as no change.
void Store::Guard::set(const std::string& key, json value) {
    json& state = store_->state_;
    auto it = state.find(key);
    // Writing the value a key already holds is no change: nothing to publish or save.
    if (it != state.end() && *it == value) return;
    state[key] = std::move(value);
    mark_changed();
}

bool Store::Guard::remove(std::string_view key) {
    json& state = store_->state_;
    auto it = state.find(key);
    if (it == state.end()) return false;
    state.erase(it);
    mark_changed();
    return true;
}

void Store::Guard::clear() {
    if (store_->state_.empty()) return;
    store_->state_ = json::object();
    mark_changed();
}

// Values are replaced whole, not merged: {"a":{"x":1}} patched with {"a":{"y":2}} leaves
// {"a":{"y":2}}. A null is stored as null and does not delete the key. All keys change under one
// lock, so readers see the patch entire and one event is sent.
void Store::Guard::patch(const json& object) {
    for (const auto& item : object.items()) set(item.key(), item.value());
}

// However many keys the guard changed, the version rises by one and one event is published. A
// second call does nothing.
void Store::Guard::release() {
    if (!lock_.owns_lock()) return;
    if (changed_) {
        ++store_->version_;
        // Published under the lock, so events leave in the order of the changes.
        store_->publisher_->publish(store_->id_, store_->state_, source_);
        changed_ = false;
    }
    lock_.unlock();
}

Status<> Store::Guard::commit() {
    // Must come before the save, which locks the same non-recursive mutex and would deadlock.
    release();
    return store_->save();
}

// ---- StoreFacility -------------------------------------------------------------

StoreFacility::StoreFacility(fs::path folder)
    : folder_(std::move(folder)), publisher_(std::make_shared<store_detail::Publisher>()) {}

// Stores that native code still holds keep the publisher alive; clearing its application pointer
// makes their later changes publish nothing.
StoreFacility::~StoreFacility() { detach(); }

void StoreFacility::attach(AppHandle& app) {
    std::lock_guard lock(publisher_->mutex);
    publisher_->app = &app;
}

void StoreFacility::detach() {
    std::lock_guard lock(publisher_->mutex);
    publisher_->app = nullptr;
}

Status<> StoreFacility::init(Application& app) {
    attach(app);
    return ok();
}

void StoreFacility::shutdown(Application&) {
    if (auto saved = save_all(); !saved.ok()) VBD_ERROR(kTarget, "{}", saved.error());
    detach();
}

Result<std::shared_ptr<Store>> StoreFacility::store(std::string_view id) {
    // Held while the file is loaded, so two callers asking for the same id get one object. Two
    // objects for one file would overwrite each other's changes.
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(id); it != stores_.end()) return it->second;
    auto opened = Store::open(folder_, std::string(id), publisher_);
    // A failed open is not remembered, so the next request tries the file again.
    if (!opened.ok()) return opened;
    stores_.emplace(std::string(id), *opened);
    return opened;
}

std::vector<std::string> StoreFacility::store_ids() const {
    // The set merges loaded stores, which may have no file yet, with those found on disk, and
    // yields them sorted without duplicates.
    std::set<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, store] : stores_) ids.insert(id);
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != kFileSuffix || !it->is_regular_file(ec)) continue;
        const std::string id = path.stem().string();
        // A stem that could not be opened as a store is left out: "a.b.json" gives "a.b", which
        // has a dot.
        if (valid_id(id)) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

Status<> StoreFacility::save_all() {
    // Copies the pointers so that the facility's lock is not held during the disk writes and other
    // stores can be opened meanwhile.
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, store] : stores_) stores.push_back(store);
    }
    std::optional<std::string> first_error;
    // A failure does not stop the loop; the remaining stores still get their save, and only the
    // first error is answered.
    for (const auto& store : stores)
        if (auto saved = store->save(); !saved.ok() && !first_error) first_error = saved.error();
    if (first_error) return Err(*first_error);
    return ok();
}

// ---- page operations -----------------------------------------------------------

namespace {

std::string invalid_args(const InvokeRequest& req, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, req.command, detail);
}

// Any JSON value under `key` (null included).
Result<json> value_arg(const InvokeRequest& req, const char* key) {
    if (!std::holds_alternative<json>(req.payload))
        return Err(invalid_args(req, key,
                                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            req.command, key)));
    const json& object = std::get<json>(req.payload);
    // A key present with null is found and returned; only an absent key, or arguments that are not
    // an object, reach the error below.
    if (object.is_object())
        if (auto it = object.find(key); it != object.end()) return *it;
    return Err(invalid_args(req, key, fmt::format("command {} missing required key {}", req.command, key)));
}

Result<json> object_arg(const InvokeRequest& req, const char* key) {
    auto value = value_arg(req, key);
    if (!value.ok()) return value;
    // Needed before Guard::patch, where items() on an array would turn the indexes into keys "0",
    // "1" and so on.
    if (!value->is_object())
        return Err(invalid_args(req, key, fmt::format("invalid type: {}, expected a map", args::unexpected(*value))));
    return value;
}

// The page's `client`, echoed as the source of the change event; optional.
Result<std::optional<std::string>> client_arg(const InvokeRequest& req) {
    // A bytes payload, a missing key and null all mean "no client", and the event then carries a
    // null source. Only a value of another type, such as 5, is an error.
    if (!std::holds_alternative<json>(req.payload)) return std::optional<std::string>{};
    const json& object = std::get<json>(req.payload);
    if (!object.is_object()) return std::optional<std::string>{};
    auto it = object.find("client");
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return Err(invalid_args(req, "client", fmt::format("invalid type: {}, expected a string", args::unexpected(*it))));
    return std::optional<std::string>(it->get<std::string>());
}

void answer(InvokeRequest& req, const json& value) { req.responder->resolve_json(dump(value)); }

// Saves on the blocking pool and answers then, so the page's call resolves once
// its change is on disk without the main thread waiting for the disk.
void save_then_answer(InvokeRequest& req, std::shared_ptr<Store> store, json value) {
    // Captures its own store pointer, responder and value, because the job may run after handle
    // has returned. A failed save rejects the call, though the change stays in memory and has
    // already been published.
    auto respond = [store = std::move(store), responder = req.responder, value = std::move(value)] {
        if (auto saved = store->save(); !saved.ok()) responder->reject(saved.error());
        else responder->resolve_json(dump(value));
    };
    // Without an application there is no pool, so the save and the answer happen on this thread.
    if (req.app != nullptr) req.app->spawn_blocking(std::move(respond));
    else respond();
}

// Gives these operations a specific explanation; null means the name is not in the table and
// handle goes on.
const char* unsupported_reason(std::string_view operation) {
    static const std::pair<const char*, const char*> reasons[] = {
        {"unload", "stores stay loaded while the program runs, since native code shares them"},
        {"allow_save", "every change is saved as soon as it is made"},
        {"deny_save", "every change is saved as soon as it is made"},
        {"allow_sync", "every change is published to the page"},
        {"deny_sync", "every change is published to the page"},
        {"set_autosave", "every change is saved as soon as it is made; the page's persistence plugin decides when it sends its changes"},
        {"set_save_strategy", "every change is saved as soon as it is made; the page's persistence plugin decides when it sends its changes"},
        {"set_store_collection_path", "the store folder is fixed when the program starts"},
        {"set_store_options", "stores have no options"},
    };
    for (const auto& [name, reason] : reasons)
        if (operation == name) return reason;
    return nullptr;
}

}  // namespace

// Returns true once the request is answered or a job that will answer it is queued, and false only
// for an operation it does not know, which it leaves unanswered.
bool StoreFacility::handle(std::string_view operation, InvokeRequest& req) {
    auto reject = [&req](std::string_view error) {
        req.responder->reject(error);
        return true;
    };
    if (const char* reason = unsupported_reason(operation))
        return reject(fmt::format("{} is not supported: {}", req.command, reason));

    if (operation == "get_store_ids") {
        answer(req, store_ids());
        return true;
    }
    if (operation == "get_store_collection_path") {
        answer(req, folder_.string());
        return true;
    }
    if (operation == "save_all" || operation == "save_some") {
        std::vector<std::shared_ptr<Store>> stores;
        if (operation == "save_some") {
            auto ids = value_arg(req, "stores");
            if (!ids.ok()) return reject(ids.error());
            if (!ids->is_array())
                return reject(invalid_args(req, "stores",
                                           fmt::format("invalid type: {}, expected a sequence", args::unexpected(*ids))));
            // All ids are resolved before any save starts, so one invalid id rejects the call with
            // nothing written by it.
            for (const json& id : *ids) {
                if (!id.is_string())
                    return reject(invalid_args(req, "stores",
                                               fmt::format("invalid type: {}, expected a string", args::unexpected(id))));
                auto found = store(id.get<std::string>());
                if (!found.ok()) return reject(found.error());
                stores.push_back(*found);
            }
        }
        // The job uses this, so the facility must outlive it. For save_all the list is empty and
        // the loop below does nothing.
        auto respond = [this, all = operation == "save_all", stores = std::move(stores), responder = req.responder] {
            Status<> saved = all ? save_all() : Status<>(ok());
            // Unlike save_all, this stops at the first store that fails.
            for (std::size_t i = 0; saved.ok() && i < stores.size(); ++i) saved = stores[i]->save();
            if (!saved.ok()) responder->reject(saved.error());
            else responder->resolve_json("null");
        };
        if (req.app != nullptr) req.app->spawn_blocking(std::move(respond));
        else respond();
        return true;
    }

    static const std::set<std::string_view> per_store = {"load", "get_store_state", "get", "has", "keys", "set",
                                                         "delete", "clear", "patch", "destroy", "save",
                                                         "get_store_path"};
    // Checked before any argument is read, so an unknown operation is not rejected here for a
    // missing store id.
    if (!per_store.count(operation)) return false;

    auto id = args::text(req, "store");
    if (!id.ok()) return reject(id.error());
    auto found = store(*id);
    if (!found.ok()) return reject(found.error());
    std::shared_ptr<Store> s = *found;

    // Reads.
    if (operation == "load" || operation == "get_store_state") {
        // The temporary guard lasts until the whole statement ends, so the state is still locked
        // while it is turned into text.
        answer(req, s->lock().state());
        return true;
    }
    if (operation == "keys") {
        answer(req, s->lock().keys());
        return true;
    }
    if (operation == "get_store_path") {
        // The path is answered whether or not the file exists yet.
        answer(req, s->file().string());
        return true;
    }
    if (operation == "save") {
        save_then_answer(req, s, nullptr);
        return true;
    }
    if (operation == "get" || operation == "has") {
        auto key = args::text(req, "key");
        if (!key.ok()) return reject(key.error());
        // The key was read first, so a bad argument is rejected without taking the store's lock.
        auto guard = s->lock();
        if (operation == "has") {
            answer(req, guard.has(*key));
            return true;
        }
        auto value = guard.get(*key);
        if (!value.ok()) return reject(value.error());
        answer(req, *value);
        return true;
    }

    // Changes: applied at once (native readers see them when the lock is
    // released), published, then saved before the page's call resolves.
    auto client = client_arg(req);
    if (!client.ok()) return reject(client.error());
    if (operation == "destroy") {
        if (auto destroyed = s->destroy(*client); !destroyed.ok()) return reject(destroyed.error());
        answer(req, nullptr);
        return true;
    }
    // Stays null for clear, patch and set; delete replaces it with whether the key was there.
    json result = nullptr;
    if (operation == "clear") {
        auto guard = s->lock_for(*client);
        guard.clear();
        // Releasing explicitly leaves the guard's destructor nothing to do. Otherwise it would
        // save on this thread, before the blocking pool gets the job.
        guard.release();
    } else if (operation == "patch") {
        auto state = object_arg(req, "state");
        if (!state.ok()) return reject(state.error());
        auto guard = s->lock_for(*client);
        guard.patch(*state);
        guard.release();
    } else {
        auto key = args::text(req, "key");
        if (!key.ok()) return reject(key.error());
        // Engaged only for "set", and it picks the branch below. A given null still engages it, so
        // setting null stores null and does not delete the key.
        std::optional<json> value;
        if (operation == "set") {
            auto given = value_arg(req, "value");
            if (!given.ok()) return reject(given.error());
            value = std::move(*given);
        }
        auto guard = s->lock_for(*client);
        if (value) guard.set(*key, std::move(*value));
        else result = guard.remove(*key);
        guard.release();
    }
    // Runs even when nothing changed: the save then finds equal versions and returns at once, or
    // writes what an earlier failed save left over.
    save_then_answer(req, s, std::move(result));
    return true;
}

}  // namespace shell
