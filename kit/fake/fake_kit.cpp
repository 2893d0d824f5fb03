/*
 * Plays the cloud-files kit with its items held in memory: the Local methods act as a process in
 * the folder, and the CBSync methods apply the server's side to the same tree of nodes. A local
 * action that needs an answer opens a task, queues its event for the single worker thread and
 * waits until the handler, FinalizeTask, a cancellation or the timeout settles it; end_task then
 * applies the result. Tree, tasks and records are guarded by mu_, which is released during such
 * waits, so node pointers must be looked up again afterwards. Activate raises again what was left
 * unanswered or unsynced.
 */
#include "kit/fake/fake_kit.h"

#include "kit/registration.h"
#include "kit/support/names.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

namespace kit::fake {
namespace {

using Clock = std::chrono::steady_clock;

// The first two kinds fetch something from the server and the others carry local changes. The
// statpendingchanges answer relies on that split by leaving out just kList and kData, so a new
// kind counts as a change unless it is left out there too.
enum Kind { kList, kData, kCreateFile, kUpdateFile, kCreateFolder, kDeleteFile, kDeleteFolder, kRenameFile,
            kRenameFolder, kUpdateFolder };

// Shared by all kit objects of the process, so the ids they hand out themselves do not repeat
// between them. Scripted events bring their own ids, which new_task has to step over.
std::atomic<std::int64_t> g_next_task{1};

constexpr const char* kNotFound = "The file or folder does not exist";
constexpr const char* kExists = "An item with this name already exists";

// The server-side methods report an unusable name as OperationDenied with a description. The local
// methods run the same check but answer EINVAL, as a file system would.
Status name_ok(const std::string& name) {
    auto problem = support::check_name(name);
    if (problem != support::NameProblem::None) return fail(codes::OperationDenied, support::describe(problem));
    return shell::ok();
}

std::string num(std::int64_t v) { return std::to_string(v); }

// As the FUSE kit: an event nobody handles fails, it never counts as done.
template <class Event>
std::int32_t call(const EventSlot<Event>& slot, Event& ev) {
    // The shared pointer keeps this handler alive until it returns, even when another thread
    // replaces or clears the slot meanwhile.
    auto handler = slot.Get();
    if (!handler || !*handler) return codes::OperationError;
    (*handler)(ev);
    return ev.result_code;
}

}  // namespace

// One file or folder. Tracked without content is a placeholder, or a folder not listed yet;
// untracked and dirty is a local item the server has not accepted; tracked and dirty is a known
// item with unsent changes. A node owns its children through the map, while parent is a plain back
// pointer that is null only for the root.
struct FakeKit::Node {
    Node* parent = nullptr;
    std::string name;
    bool folder = false;
    bool tracked = false;
    // For a file the bytes are in data; for a folder the children have been listed.
    bool content = false;
    bool dirty = false;
    std::string data;
    // The announced size of a file without content. Once the content is there, snapshot reports
    // the length of data.
    std::int64_t size = 0;
    std::uint32_t attributes = 0;
    // Creation, last access and last write time, in the order in which snapshot copies them out.
    std::int64_t c = 0, a = 0, w = 0;
    std::map<std::string, std::unique_ptr<Node>> children;
    // Ids of the listing and the download in progress, 0 for none. They let a second caller wait
    // for the running task without raising another event. They are looked up in tasks_ before use.
    std::int64_t list_task = 0, data_task = 0;
    // Number of unfinished creation or change tasks for this item. The item can only become clean
    // when the count is back at 0.
    int sync_tasks = 0;
    // Counts the local content changes, and each upload task remembers the value it was raised
    // with. After two quick writes the first task carries 1 and the second 2: when the first ends
    // the item stays dirty, and the second, matching the current 2, clears it.
    std::uint64_t change_seq = 0;
    bool change_failed = false;  // its last creation or change task ended failed
};

// One raised event waiting for its result. It is Raising until the handler returns, Open once the
// handler answered Pending, and Ended when it is out of tasks_. The node is null when the path
// matched nothing or the item is not in the tree.
struct FakeKit::Task {
    enum State { Raising, Open, Ended };
    std::int64_t id = 0;
    int kind = kList;
    Node* node = nullptr;
    std::string path;
    State state = Raising;
    std::int32_t final_code = 0;
    // The code of a FinalizeTask call that arrived while the handler was still running. It takes
    // precedence over the handler's own return code.
    std::optional<std::int32_t> early_code;
    bool answered = false;        // FinalizeTask reached it
    bool recordable = false;      // a deletion or rename of a process in the folder
    bool record = false;          // its handler's own 0 made it: recorded until answered
    std::int64_t replay_seq = 0;  // raised again from the record of an earlier process
    std::string new_path;
    // Children announced so far. They enter the tree only when the listing ends with 0, so a
    // failed listing leaves the folder as it was.
    std::vector<Item> children;
    bool listing_failed = false;  // a child could not be made
    std::string received;
    std::optional<std::int64_t> length;  // a download's file size, when the file is known
    bool overrun = false;                 // bytes past that size were offered
    // The content when the event was raised. ReadItemData uses it only for a task without a node,
    // and otherwise reads the node's current data.
    std::string snapshot;
    std::uint64_t change_seq = 0;
    Clock::time_point deadline{};
};

// The root begins tracked but without content, so the first local action that needs its children
// raises a ListDirectory event. The worker starts in the body, after all members are constructed.
FakeKit::FakeKit() : root_(std::make_unique<Node>()) {
    root_->folder = true;
    root_->tracked = true;
    worker_ = std::thread([this] { worker(); });
}

FakeKit::~FakeKit() {
    (void)Deactivate();
    {
        // The flag is set under the queue's lock. Otherwise the worker could test its condition
        // just before the change, go to sleep just after the notification, and leave join waiting.
        std::lock_guard lock(queue_mu_);
        stop_ = true;
    }
    queue_cv_.notify_all();
    worker_.join();
}

// A single thread runs the jobs one at a time in the order they were queued, which keeps events in
// order. The lock is dropped around each job, so a handler may cause further events. After stop_
// the jobs still queued are run before the thread leaves.
void FakeKit::worker() {
    std::unique_lock lock(queue_mu_);
    while (true) {
        queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// Often called with mu_ held, so the lock order is mu_ first and queue_mu_ second. Taking mu_
// while holding queue_mu_ could deadlock. Once stop_ is set new jobs are dropped.
void FakeKit::raise_async(std::function<void()> raise) {
    {
        std::lock_guard lock(queue_mu_);
        if (stop_) return;
        queue_.push_back(std::move(raise));
    }
    queue_cv_.notify_all();
}

// Blocks until the worker has run the job. The caller must not hold mu_, which handlers need for
// their calls into the kit, and must not be on the worker thread, which would wait for itself.
std::int32_t FakeKit::raise_now(std::function<std::int32_t()> raise) {
    auto done = std::make_shared<std::promise<std::int32_t>>();
    auto result = done->get_future();
    raise_async([raise = std::move(raise), done] { done->set_value(raise()); });
    return result.get();
}

// ---- record and failures ----------------------------------------------------------

Status FakeKit::precheck(const char* method, std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    // Recorded before looking for a planned failure, so calls that are made to fail show up in
    // Calls as well.
    calls_.push_back(Call{method, std::move(args)});
    auto it = failures_.find(method);
    if (it == failures_.end() || it->second.empty()) return shell::ok();
    Failure& f = it->second.front();
    Error e = f.error;
    // A positive count is used up call by call: with 2, two calls fail and the third goes on to
    // the next entry or succeeds. The -1 of FailAlways is not counted down, so that entry stays in
    // front until ClearFailures.
    if (f.remaining > 0 && --f.remaining == 0) it->second.pop_front();
    return shell::Err(e);
}

std::vector<Call> FakeKit::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<Call> FakeKit::Calls(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
        if (c.method == method) out.push_back(c);
    }
    return out;
}

void FakeKit::ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

void FakeKit::FailNext(const std::string& method, Error error, int times) {
    std::lock_guard lock(mu_);
    // A count of 0 or less is ignored, since a negative one would be taken for a failure without
    // end.
    if (times > 0) failures_[method].push_back(Failure{std::move(error), times});
}

void FakeKit::FailAlways(const std::string& method, Error error) {
    std::lock_guard lock(mu_);
    failures_[method].push_back(Failure{std::move(error), -1});
}

void FakeKit::ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
    unmakeable_.clear();
}

// A listing that would have to create this name fails as a whole in end_task. The name is not used
// up by that and stays until ClearFailures.
void FakeKit::FailListedCreation(std::string name) {
    std::lock_guard lock(mu_);
    unmakeable_.insert(std::move(name));
}

// ---- tree helpers --------------------------------------------------------------------

FakeKit::Node* FakeKit::child(Node* dir, const std::string& name) const {
    // Accepts a null or non-folder parent and answers null, so callers can look up a child without
    // testing the parent first.
    if (!dir || !dir->folder) return nullptr;
    auto it = dir->children.find(name);
    return it == dir->children.end() ? nullptr : it->second.get();
}

// A pure lookup: it raises no event and does not list folders, so an unlisted child counts as
// missing. An empty list of parts gives the root.
FakeKit::Node* FakeKit::find_node(const std::vector<std::string>& parts) const {
    Node* n = root_.get();
    for (const auto& p : parts) {
        n = child(n, p);
        if (!n) return nullptr;
    }
    return n;
}

// Looks for a sibling whose name differs only in case. The exact name is skipped, because callers
// test for it with child, and `except` leaves out the item being renamed, so "a.txt" can become
// "A.txt".
bool FakeKit::has_twin(Node* dir, const std::string& name, const Node* except) const {
    const std::string folded = support::fold_case(name);
    for (auto& [n, c] : dir->children) {
        if (c.get() == except || n == name) continue;
        if (support::fold_case(n) == folded) return true;
    }
    return false;
}

std::string FakeKit::event_path(const Node* n) const {
    std::vector<std::string> parts;
    // Climbs until it reaches the node without a parent, so the root adds no name of its own.
    for (const Node* c = n; c && c->parent; c = c->parent) parts.insert(parts.begin(), c->name);
    return support::event_path(parts);
}

std::string FakeKit::method_path(const Node* n) const {
    std::vector<std::string> parts;
    for (const Node* c = n; c && c->parent; c = c->parent) parts.insert(parts.begin(), c->name);
    return support::method_path(parts);
}

bool FakeKit::excluded(const std::string& name) const { return settings_.exclusions().excluded(name); }

// True as soon as the item or anything below it is untracked or dirty. One unsent file deep in a
// folder is therefore enough to refuse the server's deletion of the whole folder.
bool FakeKit::protected_content(const Node* n) const {
    if (!n->tracked || n->dirty) return true;
    for (auto& [name, c] : n->children) {
        if (protected_content(c.get())) return true;
    }
    return false;
}

// Drops an item with everything below it. Must not be given the root, which has no parent.
// Afterwards n and all pointers into its subtree are dangling.
void FakeKit::remove(Node* n) {
    std::vector<std::shared_ptr<Task>> mine;
    std::function<bool(const Node*)> inside = [&](const Node* x) {
        for (const Node* c = x; c; c = c->parent) {
            if (c == n) return true;
        }
        return false;
    };
    // Collected first and cancelled afterwards, because cancel_task erases from tasks_ and would
    // upset this loop. The cancelling happens while the nodes still exist, since end_task writes
    // to them.
    for (auto& [id, t] : tasks_) {
        if (t->node && inside(t->node)) mine.push_back(t);
    }
    for (auto& t : mine) cancel_task(*t);
    for (auto& [id, t] : tasks_) {
        if (t->node && inside(t->node)) t->node = nullptr;
    }
    n->parent->children.erase(n->name);
}

Item FakeKit::snapshot(const Node* n) const {
    Item i;
    i.path = method_path(n);
    i.folder = n->folder;
    i.tracked = n->tracked;
    i.content = n->content;
    i.dirty = n->dirty;
    i.data = n->data;
    // 0 for a folder, the real length for a file with content, and the announced size for a
    // placeholder.
    i.size = n->folder ? 0 : (n->content ? static_cast<std::int64_t>(n->data.size()) : n->size);
    i.attributes = n->attributes;
    i.creation_time = n->c;
    i.last_access_time = n->a;
    i.last_write_time = n->w;
    return i;
}

// Puts each item before its children and siblings in name order. The starting node itself is left
// out.
void FakeKit::collect(const Node* n, std::vector<Item>& out) const {
    for (auto& [name, c] : n->children) {
        out.push_back(snapshot(c.get()));
        collect(c.get(), out);
    }
}

// ---- tasks ---------------------------------------------------------------------------------

std::shared_ptr<FakeKit::Task> FakeKit::new_task(int kind, Node* n, std::int64_t id) {
    auto t = std::make_shared<Task>();
    // An id of 0 asks for the next free number. The loop is needed because a scripted event may
    // already hold that number in tasks_.
    if (id == 0) {
        do id = g_next_task.fetch_add(1);
        while (tasks_.count(id));
    }
    t->id = id;
    t->kind = kind;
    t->node = n;
    t->path = n ? event_path(n) : "/";
    // The size is fixed when the download starts, and the received bytes are measured against it
    // in PutItemData, FinalizeTask and end_task.
    if (kind == kData && n) t->length = n->size;
    tasks_[id] = t;
    return t;
}

// Ends a task and applies its result to the tree; the caller holds mu_. The first call decides,
// and later ones for the same task do nothing. A download with the wrong number of bytes, or a
// listing with a child that cannot be made, is turned into a failure here even when the code was
// 0.
void FakeKit::end_task(Task& t, std::int32_t code) {
    if (t.state == Task::Ended) return;
    // Holds a reference for the rest of the function: the erase below may drop the last other one,
    // and t would then refer to freed memory.
    auto keep = tasks_.count(t.id) ? tasks_[t.id] : nullptr;
    // A download of fewer or more bytes than the file holds fails.
    if (t.kind == kData && code == codes::Ok && t.length &&
        (static_cast<std::int64_t>(t.received.size()) != *t.length || t.overrun))
        code = codes::FileDataReadError;
    t.state = Task::Ended;
    t.final_code = code;
    tasks_.erase(t.id);
    Node* n = t.node;
    if (t.kind == kList && code == codes::Ok && n) {
        // A child that cannot be made fails the whole listing: the folder stays unlisted.
        for (auto& c : t.children)
            if (!child(n, c.path) && !has_twin(n, c.path, nullptr) && unmakeable_.count(c.path)) t.listing_failed = true;
        if (t.listing_failed) {
            code = codes::OperationError;
            t.final_code = code;
        }
    }
    switch (t.kind) {
        case kList:
            // Cleared only while it still names this task, so the id of a later listing is not
            // lost.
            if (n && n->list_task == t.id) n->list_task = 0;
            if (code == codes::Ok && n) {
                for (auto& c : t.children) {
                    if (child(n, c.path) || has_twin(n, c.path, nullptr)) continue;
                    auto node = std::make_unique<Node>();
                    node->parent = n;
                    node->name = c.path;
                    node->folder = c.folder;
                    node->tracked = true;
                    // An empty file has nothing to download and counts as present at once. A
                    // folder starts unlisted, so its own children are asked for when they are
                    // needed.
                    node->content = !c.folder && c.size == 0;
                    node->size = c.size;
                    node->attributes = c.attributes;
                    node->c = c.creation_time;
                    node->a = c.last_access_time;
                    node->w = c.last_write_time;
                    n->children[c.path] = std::move(node);
                }
                // Set for an empty listing too; otherwise the folder would be asked for again at
                // each visit.
                n->content = true;
            }
            break;
        case kData:
            if (n && n->data_task == t.id) n->data_task = 0;
            // A local write may have supplied content while the download ran. In that case the
            // received bytes are dropped and the local ones stay.
            if (code == codes::Ok && n && !n->content) {
                n->data = t.received;
                n->size = static_cast<std::int64_t>(t.received.size());
                n->content = true;
            }
            break;
        case kDeleteFile:
        case kDeleteFolder:
        case kRenameFile:
        case kRenameFolder:
            // The tree is left alone here. The local method that waits for the task removes or
            // moves the node after a success, and this step only decides whether the change must
            // be remembered.
            keep_record(t, code);
            break;
        case kCreateFile:
        case kUpdateFile:
        case kCreateFolder:
            if (n) {
                if (n->sync_tasks > 0) n->sync_tasks--;
                // A failure leaves tracked and dirty unchanged, so the item keeps its unsent state
                // and can be raised again by RaiseUnsynced or the next Activate.
                n->change_failed = code != codes::Ok;
                if (code == codes::Ok) {
                    n->tracked = true;
                    // Clean only when no other upload is open and the content has not changed
                    // since this task was raised. Folders are exempt from the second test, because
                    // they have no content to change.
                    if (n->sync_tasks == 0 && (t.kind == kCreateFolder || n->change_seq == t.change_seq)) {
                        n->dirty = false;
                    }
                }
            }
            break;
        default:
            break;
    }
    task_cv_.notify_all();
}

// Decides whether a deletion or rename must survive a crash. A handler that itself returned 0 has
// accepted the change without confirming that it reached the server, so a record is kept until
// FinalizeTask. A task left Pending and then finalized with 0 needs none.
void FakeKit::keep_record(Task& t, std::int32_t code) {
    const bool renamed = t.kind == kRenameFile || t.kind == kRenameFolder;
    // A rename to an excluded name is not recorded. The name is what follows the last slash,
    // "b.tmp" for "/a/b.tmp". A replayed rename passes, because its record already exists.
    if (renamed && !t.replay_seq && excluded(t.new_path.substr(t.new_path.rfind('/') + 1))) return;
    if (code == codes::Ok && t.record) {
        if (t.replay_seq) {
            for (auto& r : records_)
                if (r.seq == t.replay_seq) {
                    // A replayed change accepted again is taken over by the current process and
                    // task, so a later FinalizeTask with the new id finds the record.
                    r.process = process_;
                    r.task = t.id;
                }
        } else {
            records_.push_back(Record{next_record_++, process_, t.id, t.kind, t.path, t.new_path});
            if (renamed) follow_rename();
        }
    } else if (t.replay_seq && t.answered) {
        // A replayed record goes only when FinalizeTask answered it. After a cancellation or a
        // failing handler it stays and is raised again by a later activation.
        std::erase_if(records_, [&](const Record& r) { return r.seq == t.replay_seq; });
    }
}

// Brings the records in line after a rename was added. order[i] is the old index of the record
// that now belongs at place i, and an index missing from it drops its record. With the order 1, 0
// the second record moves to the front and takes the first one's seq, so the numbers stay with the
// places. The paths are read back from owed.
void FakeKit::follow_rename() {
    std::vector<support::OwedChange> owed;
    for (const Record& r : records_) owed.push_back({r.kind == kRenameFile || r.kind == kRenameFolder, r.path, r.new_path});
    const std::vector<std::size_t> order = support::follow_accepted_rename(owed);
    std::vector<Record> next;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Record r = records_[order[i]];
        r.seq = records_[i].seq;
        r.path = owed[order[i]].path;
        r.new_path = owed[order[i]].new_path;
        next.push_back(std::move(r));
    }
    records_ = std::move(next);
}

// The event carries copies of the id and path, because the task may be gone when the worker gets
// to it. The caller holds mu_, so a handler that calls back into the kit finds the task already
// ended.
void FakeKit::cancel_task(Task& t) {
    if (t.state == Task::Ended) return;
    raise_async([this, ev = CancelTaskEvent{t.id, t.path, 0}]() mutable { OnCancelTask.Raise(ev); });
    end_task(t, codes::Cancelled);
}

void FakeKit::after_handler(const std::shared_ptr<Task>& t, std::int32_t code) {
    // The task may have ended while its handler ran, by a cancellation, a timeout or FinalizeTask.
    // The handler's code then no longer counts.
    if (t->state != Task::Raising) return;
    // Only the handler's own 0 leads to a record. If FinalizeTask already answered during the
    // handler, the change is confirmed and nothing has to be remembered.
    if (code == codes::Ok && !t->early_code && t->recordable) t->record = true;
    if (t->early_code) code = *t->early_code;
    if (code == codes::Pending) {
        t->state = Task::Open;
        // The idle time starts afresh when the handler returns. The notification lets a waiting
        // folder creation go on at once.
        t->deadline = Clock::now() + settings_.values().task_timeout;
        task_cv_.notify_all();
        return;
    }
    end_task(*t, code);
}

// Waits with mu_ released and answers 0 or an errno. The deadline can move meanwhile: with a 30 s
// timeout, data arriving at 20 s moves it to 50 s, so the wake-up at 30 s finds time left and
// waits on. Only a deadline that has really passed cancels the task.
int FakeKit::wait_task(Lock& l, const std::shared_ptr<Task>& t) {
    t->deadline = Clock::now() + settings_.values().task_timeout;
    while (t->state != Task::Ended) {
        // A folder creation does not wait for the final answer: once the handler returned Pending
        // the caller makes the folder and the task stays open.
        if (t->kind == kCreateFolder && t->state == Task::Open) return 0;
        if (task_cv_.wait_until(l, t->deadline) == std::cv_status::timeout && t->state != Task::Ended &&
            Clock::now() >= t->deadline) {
            // Nobody answered in time: the task is withdrawn and the action fails.
            cancel_task(*t);
            return EIO;
        }
    }
    return t->final_code == codes::Ok ? 0 : (t->final_code == codes::Cancelled ? EIO : errno_for_code(t->final_code));
}

// ---- CBSync: properties, settings, lifecycle ------------------------------------------------

Result<std::string> FakeKit::SyncRootPath() const {
    // The getter is const, but recording the call and using up a planned failure change the
    // object, hence the cast.
    if (auto f = const_cast<FakeKit*>(this)->precheck("SyncRootPath", {}); !f) return shell::Err(f.error());
    std::lock_guard lock(mu_);
    return root_path_;
}

Status FakeKit::SetSyncRootPath(std::string path) {
    if (auto f = precheck("SetSyncRootPath", {path}); !f) return f;
    std::lock_guard lock(mu_);
    if (active_) return fail(codes::OperationError, "The root path can be changed only while inactive");
    root_path_ = std::move(path);
    return shell::ok();
}

Result<std::string> FakeKit::SyncRootLabel() const {
    std::lock_guard lock(mu_);
    return label_;
}

Status FakeKit::SetSyncRootLabel(std::string label) {
    if (auto f = precheck("SetSyncRootLabel", {label}); !f) return f;
    std::lock_guard lock(mu_);
    label_ = std::move(label);
    return shell::ok();
}

Result<std::string> FakeKit::SyncRootIcon() const {
    std::lock_guard lock(mu_);
    return icon_;
}

Status FakeKit::SetSyncRootIcon(std::string icon_path) {
    if (auto f = precheck("SetSyncRootIcon", {icon_path}); !f) return f;
    std::lock_guard lock(mu_);
    icon_ = std::move(icon_path);
    return shell::ok();
}

Result<std::int32_t> FakeKit::Active() const {
    if (auto f = const_cast<FakeKit*>(this)->precheck("Active", {}); !f) return shell::Err(f.error());
    std::lock_guard lock(mu_);
    return active_ ? 1 : 0;
}

Result<std::string> FakeKit::Config(std::string_view setting) {
    if (auto f = precheck("Config", {std::string(setting)}); !f) return shell::Err(f.error());
    // The settings object handles the settings and calls back for the names it leaves to the kit.
    // The callback takes mu_ itself where it needs it, so handle is called without the lock.
    // nullopt marks a name unknown here too.
    return settings_.handle(setting, [this](std::string_view name) -> std::optional<std::string> {
        std::string n(name);
        std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        if (n == "buildinfo") return std::string("Vaultbays Drive cloud-files kit, in-memory fake");
        if (n == "statpendingtasks") {
            std::lock_guard lock(mu_);
            return std::to_string(tasks_.size());
        }
        if (n == "statpendingchanges") {
            std::lock_guard lock(mu_);
            std::size_t count = 0;
            for (const auto& [id, t] : tasks_)
                if (t->kind != kList && t->kind != kData) ++count;
            return std::to_string(count);
        }
        if (n == "statunsyncedchanges") {
            std::lock_guard lock(mu_);
            std::size_t count = 0;
            auto walk = [&](auto& self, const Node* node) -> void {
                // Counts items whose last upload failed, that no open task carries and that are
                // still out of sync. An item raised again leaves the count while its new task
                // runs.
                if (node->change_failed && node->sync_tasks == 0 && (!node->tracked || node->dirty)) ++count;
                for (const auto& [name, c] : node->children) self(self, c.get());
            };
            if (root_) walk(walk, root_.get());
            return std::to_string(count);
        }
        if (n == "unsynceditems") {
            // The fake keeps nothing on disk in sync: every entry below the root.
            std::string root;
            std::string out;
            {
                std::lock_guard lock(mu_);
                root = root_path_;
                // A list given through SetUnsyncedItems, even an empty one, replaces the walk over
                // the disk. Each entry ends with a NUL, the one character besides "/" that cannot
                // be part of a file name.
                if (unsynced_items_) {
                    for (const auto& item : *unsynced_items_) out.append(item).push_back('\0');
                    return out;
                }
            }
            std::error_code ec;
            for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                out.append(std::filesystem::relative(it->path(), root).string()).push_back('\0');
            return out;
        }
        return std::nullopt;
    });
}

void FakeKit::SetUnsyncedItems(std::vector<std::string> items) {
    std::lock_guard lock(mu_);
    unsynced_items_ = std::move(items);
}

Status FakeKit::Install() {
    if (auto f = precheck("Install", {}); !f) return f;
    std::string path, label, icon;
    {
        std::lock_guard lock(mu_);
        path = root_path_;
        label = label_;
        icon = icon_;
    }
    // Registers from copies taken under the lock, so mu_ is not held during the registration work.
    auto e = registration::install(path, label, icon);
    if (!e) return shell::Err(e.error());
    return shell::ok();
}

Status FakeKit::Uninstall() {
    if (auto f = precheck("Uninstall", {}); !f) return f;
    std::string path;
    {
        std::lock_guard lock(mu_);
        if (active_) return fail(codes::OperationError, "The synchronisation root must be deactivated first");
        path = root_path_;
    }
    if (path.empty() || path.front() != '/') {
        return fail(codes::OperationError, "The synchronisation root path must be an absolute path");
    }
    {
        std::lock_guard lock(mu_);
        // Handles children first, so a placeholder folder whose placeholders have just gone is
        // empty and goes as well. The child pointers are copied because the recursion erases from
        // the same map. What remains becomes plain, untracked content.
        std::function<void(Node*)> reset = [&](Node* n) {
            std::vector<Node*> kids;
            for (auto& [name, c] : n->children) kids.push_back(c.get());
            for (Node* c : kids) reset(c);
            if (n != root_.get() && n->tracked && !n->content && !n->dirty && n->children.empty()) {
                n->parent->children.erase(n->name);
                return;
            }
            n->tracked = n == root_.get();
            n->dirty = false;
            n->content = true;
        };
        reset(root_.get());
        // The root counts as unlisted again, so after a new installation its children are asked
        // for from the server.
        root_->content = false;
    }
    {
        std::lock_guard lock(mu_);
        // Without this a later activation would raise deletions and renames that belong to the
        // removed registration.
        records_.clear();
    }
    return registration::remove(path);
}

Status FakeKit::Activate(bool value) {
    if (auto f = precheck("Activate", {value ? "true" : "false"}); !f) return f;
    std::string path;
    {
        std::lock_guard lock(mu_);
        if (active_) return fail(codes::OperationError, "The synchronisation root is already active");
        path = root_path_;
    }
    if (path.empty() || path.front() != '/') {
        return fail(codes::OperationError, "The synchronisation root path must be an absolute path");
    }
    auto reg = registration::find(path);
    if (!reg) return shell::Err(reg.error());
    if (!*reg) return fail(codes::OperationError, "The synchronisation root is not installed");
    std::lock_guard lock(mu_);
    active_ = true;
    // Deletions and renames an earlier process accepted and never had answered come first.
    for (const Record& r : records_) {
        // Changes accepted by the current process are not raised again: their records are still
        // waiting for FinalizeTask with the original task id.
        if (r.process == process_) continue;
        // No node is attached, because the item was already deleted or moved when the change was
        // accepted. Only the recorded paths are left to report.
        auto t = new_task(r.kind, nullptr);
        t->path = r.path;
        t->new_path = r.new_path;
        t->recordable = true;
        t->replay_seq = r.seq;
        // Only queued here. The jobs keep the order of the records and come before the unsynced
        // items queued further down, and their after_handler step has to wait until this method
        // releases mu_.
        raise_async([this, t] {
            std::int32_t code = codes::OperationError;
            if (t->kind == kDeleteFile) {
                DeleteFileEvent ev{t->id, t->path, 0};
                code = call(OnDeleteFile, ev);
            } else if (t->kind == kDeleteFolder) {
                DeleteFolderEvent ev{t->id, t->path, 0};
                code = call(OnDeleteFolder, ev);
            } else if (t->kind == kRenameFile) {
                RenameFileEvent ev{t->id, t->path, t->new_path, 0};
                code = call(OnRenameFile, ev);
            } else if (t->kind == kRenameFolder) {
                RenameFolderEvent ev{t->id, t->path, t->new_path, 0};
                code = call(OnRenameFolder, ev);
            }
            std::lock_guard l(mu_);
            after_handler(t, code);
        });
    }
    // Local items not in sync yet are raised again, parents before children.
    std::vector<Node*> order;
    // An excluded folder is skipped together with everything below it. A folder that is in sync is
    // still entered, because it may hold a dirty file.
    std::function<void(Node*)> visit = [&](Node* n) {
        for (auto& [name, c] : n->children) {
            if (excluded(name)) continue;
            if (c->dirty) order.push_back(c.get());
            if (c->folder) visit(c.get());
        }
    };
    visit(root_.get());
    for (Node* n : order) {
        if (!n->folder) {
            raise_sync_event(n);
        } else if (!n->tracked) {
            auto t = new_task(kCreateFolder, n);
            n->sync_tasks++;
            // Shared ownership keeps the event alive after this call has returned, and the handler
            // can write its result_code into it.
            auto ev = std::make_shared<CreateFolderEvent>(CreateFolderEvent{t->id, t->path, attr::Directory, n->c, n->w, 0});
            raise_async([this, t, ev] {
                std::int32_t code = call(OnCreateFolder, *ev);
                std::lock_guard l(mu_);
                after_handler(t, code);
            });
        }
    }
    return shell::ok();
}

// Ends everything as a dying process would: no CancelTask events, and no end_task, so nodes and
// records keep their state. The raised process number makes the existing records foreign, and the
// next Activate replays them. Waiting callers wake up and see a cancelled task.
void FakeKit::Crash() {
    std::lock_guard lock(mu_);
    active_ = false;
    // Nothing of this process answers or raises anything any more.
    for (auto& [id, t] : tasks_) {
        t->state = Task::Ended;
        t->final_code = codes::Cancelled;
    }
    tasks_.clear();
    ++process_;
    task_cv_.notify_all();
}

Status FakeKit::Deactivate() {
    if (auto f = precheck("Deactivate", {}); !f) return f;
    {
        std::lock_guard lock(mu_);
        if (!active_) return shell::ok();
        active_ = false;
        // Copied first, since cancel_task removes entries from tasks_.
        std::vector<std::shared_ptr<Task>> all;
        for (auto& [id, t] : tasks_) all.push_back(t);
        for (auto& t : all) cancel_task(*t);
    }
    // The CancelTask events run on the worker before this returns, with a bound so
    // that a handler that does not return cannot hold the caller.
    auto drained = std::make_shared<std::promise<void>>();
    // The marker job is queued behind the CancelTask events, so its completion shows that they
    // have run. The promise is shared, so the worker can still set it after the wait below has
    // given up.
    auto fut = drained->get_future();
    raise_async([drained] { drained->set_value(); });
    fut.wait_for(std::chrono::milliseconds(700));
    return shell::ok();
}

Status FakeKit::ResetFolder(std::string_view path) {
    if (auto f = precheck("ResetFolder", {std::string(path)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    std::lock_guard lock(mu_);
    Node* top = find_node(*parts);
    if (!top) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!top->folder) return fail(codes::OperationError, "The item is not a folder");
    // Works from the leaves upwards like the reset in Uninstall, but goes through remove, which
    // ends open tasks. The folder named by the caller stays even if it becomes empty.
    std::function<void(Node*)> reset = [&](Node* n) {
        std::vector<Node*> kids;
        for (auto& [name, c] : n->children) kids.push_back(c.get());
        for (Node* c : kids) reset(c);
        const bool placeholder = n->tracked && !n->content && !n->dirty;
        if (n != top && n != root_.get() && placeholder && n->children.empty()) {
            remove(n);
            return;
        }
        std::vector<std::shared_ptr<Task>> mine;
        for (auto& [id, t] : tasks_) {
            if (t->node == n) mine.push_back(t);
        }
        for (auto& t : mine) cancel_task(*t);
        n->tracked = false;
        n->dirty = false;
        n->content = true;
    };
    reset(top);
    return shell::ok();
}

// ---- CBSync: items --------------------------------------------------------------------------

#define FAKE_ACTIVE()                                                                          \
    do {                                                                                       \
        if (!active_) return fail(codes::OperationError, "The synchronisation root is not active"); \
    } while (0)

Status FakeKit::CreateFile(std::string_view path, std::uint32_t attributes, std::int64_t size, std::int64_t c,
                           std::int64_t a, std::int64_t w) {
    if (auto f = precheck("CreateFile", {std::string(path), num(attributes), num(size), num(c), num(a), num(w)}); !f)
        return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be created");
    if (size < 0) return fail(codes::OperationDenied, "The size must not be negative");
    if (auto ok = name_ok(parts->back()); !ok) return ok;
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    // All parts but the last name the parent; for "\a" that list is empty and gives the root. The
    // parent must already be in the tree, as no listing is started for it.
    Node* parent = find_node({parts->begin(), parts->end() - 1});
    if (!parent || !parent->folder) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (child(parent, parts->back()) || has_twin(parent, parts->back(), nullptr)) {
        return fail(codes::FileAlreadyExistsError, kExists);
    }
    auto n = std::make_unique<Node>();
    n->parent = parent;
    n->name = parts->back();
    n->tracked = true;
    // A file of size 0 needs no download. Any other size makes a placeholder whose bytes are
    // fetched at the first local read.
    n->content = size == 0;
    n->size = size;
    n->attributes = attributes;
    n->c = c;
    n->a = a;
    n->w = w;
    parent->children[n->name] = std::move(n);
    return shell::ok();
}

Status FakeKit::CreateFolder(std::string_view path, std::uint32_t attributes, std::int64_t c, std::int64_t a,
                             std::int64_t w) {
    if (auto f = precheck("CreateFolder", {std::string(path), num(attributes), num(c), num(a), num(w)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be created");
    if (auto ok = name_ok(parts->back()); !ok) return ok;
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* parent = find_node({parts->begin(), parts->end() - 1});
    if (!parent || !parent->folder) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (child(parent, parts->back()) || has_twin(parent, parts->back(), nullptr)) {
        return fail(codes::FileAlreadyExistsError, kExists);
    }
    // The new folder has no content flag, so its children are asked for with a ListDirectory event
    // at the first local visit that needs them.
    auto n = std::make_unique<Node>();
    n->parent = parent;
    n->name = parts->back();
    n->folder = true;
    n->tracked = true;
    n->attributes = attributes;
    n->c = c;
    n->a = a;
    n->w = w;
    parent->children[n->name] = std::move(n);
    return shell::ok();
}

Status FakeKit::DeleteFile(std::string_view path) {
    if (auto f = precheck("DeleteFile", {std::string(path)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be deleted");
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* n = find_node(*parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (n->folder) return fail(codes::OperationError, "The item is a folder");
    // The server's deletion must not destroy data it has never received, so an untracked or dirty
    // file is kept.
    if (protected_content(n)) return fail(codes::OperationDenied, "The file has local changes that are not in sync");
    remove(n);
    return shell::ok();
}

Status FakeKit::MarkUnsynced(std::string_view path) {
    if (auto f = precheck("MarkUnsynced", {std::string(path)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be uploaded");
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* n = find_node(*parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (n->folder) return fail(codes::OperationError, "The item is a folder");
    // An item not in sync, or with an upload under way, is left alone and the call still succeeds.
    if (!n->tracked || n->dirty || n->sync_tasks > 0) return shell::ok();
    if (!n->content) return fail(codes::OperationError, "The file has no local content");
    // Both flags must be set before raising the event: an untracked item is announced as
    // CreateFile and not as UpdateFile, and dirty keeps it waiting until that task succeeds.
    n->tracked = false;
    n->dirty = true;
    raise_sync_event(n);
    return shell::ok();
}

Result<bool> FakeKit::RaiseUnsynced(std::string_view path) {
    if (auto f = precheck("RaiseUnsynced", {std::string(path)}); !f) return shell::Err(f.error());
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be uploaded");
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* n = find_node(*parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    // False means nothing was raised: the item is in sync, a task already carries it, its name is
    // excluded, or it is a folder the server knows.
    if (!n->dirty || n->sync_tasks > 0 || excluded(n->name) || (n->folder && n->tracked)) return false;
    if (!n->folder) {
        raise_sync_event(n);
        return true;
    }
    auto t = new_task(kCreateFolder, n);
    n->sync_tasks++;
    auto ev = std::make_shared<CreateFolderEvent>(CreateFolderEvent{t->id, t->path, attr::Directory, n->c, n->w, 0});
    raise_async([this, t, ev] {
        std::int32_t code = call(OnCreateFolder, *ev);
        std::lock_guard l(mu_);
        after_handler(t, code);
    });
    return true;
}

Status FakeKit::DeleteFolder(std::string_view path, std::int32_t flags) {
    if (auto f = precheck("DeleteFolder", {std::string(path), num(flags)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    if (parts->empty()) return fail(codes::OperationDenied, "The root cannot be deleted");
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* n = find_node(*parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!n->folder) return fail(codes::OperationError, "The item is not a folder");
    // Without the recursive flag, only children known to the tree count, so a folder that was
    // never listed passes as empty. The check for unsent data below applies with either flag.
    if (!(flags & DeleteFolderRecursive) && !n->children.empty()) {
        return fail(codes::OperationError, "The folder is not empty");
    }
    if (protected_content(n)) return fail(codes::OperationDenied, "The folder holds local data that is not in sync");
    remove(n);
    return shell::ok();
}

Status FakeKit::RenameFile(std::string_view old_path, std::string_view new_path, std::int32_t flags) {
    if (auto f = precheck("RenameFile", {std::string(old_path), std::string(new_path), num(flags)}); !f) return f;
    auto from = support::parse_method_path(old_path);
    if (!from) return shell::Err(from.error());
    auto to = support::parse_method_path(new_path);
    if (!to) return shell::Err(to.error());
    if (from->empty() || to->empty()) return fail(codes::OperationDenied, "The root cannot be renamed");
    if (auto ok = name_ok(to->back()); !ok) return ok;
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* src = find_node(*from);
    if (!src) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (src->folder) return fail(codes::OperationError, "The item is a folder");
    Node* np = find_node({to->begin(), to->end() - 1});
    if (!np || !np->folder) return fail(codes::FileOrFolderNotFound, kNotFound);
    Node* dst = child(np, to->back());
    // Old and new path name the same item, so there is nothing to do. This has to come before the
    // test for an existing target, which would refuse it.
    if (dst == src) return shell::ok();
    if (dst) {
        if (dst->folder || !(flags & RenameReplaceExisting)) return fail(codes::FileAlreadyExistsError, kExists);
        if (protected_content(dst)) return fail(codes::OperationDenied, "The target has local changes that are not in sync");
    }
    if (has_twin(np, to->back(), src)) return fail(codes::FileAlreadyExistsError, kExists);
    local_rename_apply(src, np, to->back(), false);
    return shell::ok();
}

Status FakeKit::RenameFolder(std::string_view old_path, std::string_view new_path) {
    if (auto f = precheck("RenameFolder", {std::string(old_path), std::string(new_path)}); !f) return f;
    auto from = support::parse_method_path(old_path);
    if (!from) return shell::Err(from.error());
    auto to = support::parse_method_path(new_path);
    if (!to) return shell::Err(to.error());
    if (from->empty() || to->empty()) return fail(codes::OperationDenied, "The root cannot be renamed");
    if (auto ok = name_ok(to->back()); !ok) return ok;
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    Node* src = find_node(*from);
    if (!src) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!src->folder) return fail(codes::OperationError, "The item is not a folder");
    Node* np = find_node({to->begin(), to->end() - 1});
    if (!np || !np->folder) return fail(codes::FileOrFolderNotFound, kNotFound);
    // Climbs from the new parent to the root. Meeting the source on the way means that the folder
    // would end up below itself, cut off from the root.
    for (Node* p = np; p; p = p->parent) {
        if (p == src) return fail(codes::OperationDenied, "A folder cannot be moved into itself");
    }
    Node* dst = child(np, to->back());
    if (dst == src) return shell::ok();
    if (dst || has_twin(np, to->back(), src)) return fail(codes::FileAlreadyExistsError, kExists);
    local_rename_apply(src, np, to->back(), false);
    return shell::ok();
}

Status FakeKit::UpdateFolder(std::string_view path, std::uint32_t attributes, std::int64_t c, std::int64_t a,
                             std::int64_t w) {
    if (auto f = precheck("UpdateFolder", {std::string(path), num(attributes), num(c), num(a), num(w)}); !f) return f;
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    std::lock_guard lock(mu_);
    FAKE_ACTIVE();
    // The root is allowed here, unlike in the methods that create, delete or rename, as its
    // attributes and times can be changed like any folder's.
    Node* n = find_node(*parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!n->folder) return fail(codes::OperationError, "The item is not a folder");
    n->attributes = attributes;
    n->c = c;
    n->a = a;
    n->w = w;
    return shell::ok();
}

// ---- CBSync: tasks ----------------------------------------------------------------------------

Status FakeKit::ListFolder(std::int64_t task_id, std::string_view name, std::uint32_t attributes, std::int64_t c,
                           std::int64_t a, std::int64_t w) {
    if (auto f = precheck("ListFolder", {num(task_id), std::string(name), num(attributes), num(c), num(a), num(w)}); !f)
        return f;
    if (auto ok = name_ok(std::string(name)); !ok) return ok;
    // Until the listing ends, the path field of a collected child holds only its bare name.
    Item i;
    i.path = std::string(name);
    i.folder = true;
    i.attributes = attributes;
    i.creation_time = c;
    i.last_access_time = a;
    i.last_write_time = w;
    return add_listed_child(task_id, std::move(i));
}

Status FakeKit::ListFile(std::int64_t task_id, std::string_view name, std::uint32_t attributes, std::int64_t size,
                         std::int64_t c, std::int64_t a, std::int64_t w) {
    if (auto f = precheck("ListFile", {num(task_id), std::string(name), num(attributes), num(size), num(c), num(a), num(w)});
        !f)
        return f;
    if (auto ok = name_ok(std::string(name)); !ok) return ok;
    if (size < 0) return fail(codes::OperationDenied, "The size must not be negative");
    Item i;
    i.path = std::string(name);
    i.size = size;
    i.attributes = attributes;
    i.creation_time = c;
    i.last_access_time = a;
    i.last_write_time = w;
    return add_listed_child(task_id, std::move(i));
}

// One child collected by an open listing task; names are unique ignoring case.
Status FakeKit::add_listed_child(std::int64_t task_id, Item child) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || it->second->kind != kList || it->second->state == Task::Ended) {
        return fail(codes::InvalidOpId, "No open listing task has this id");
    }
    Task& t = *it->second;
    // Compared without case, so "A" is refused after "a" within one listing. Clashes with items
    // already in the folder are sorted out in end_task, which skips the listed child.
    for (auto& existing : t.children) {
        if (support::fold_case(existing.path) == support::fold_case(child.path))
            return fail(codes::FileAlreadyExistsError, kExists);
    }
    t.children.push_back(std::move(child));
    // Each accepted child restarts the idle time, so a long listing does not time out while it
    // makes progress.
    t.deadline = Clock::now() + settings_.values().task_timeout;
    return shell::ok();
}

Status FakeKit::PutItemData(std::int64_t task_id, std::span<const std::uint8_t> buffer, std::int32_t position,
                            std::int32_t count) {
    if (auto f = precheck("PutItemData", {num(task_id), std::string(buffer.begin(), buffer.end()), num(position), num(count)});
        !f)
        return f;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || it->second->kind != kData || it->second->state == Task::Ended) {
        return fail(codes::InvalidOpId, "No open download task has this id");
    }
    // The sum is formed in 64 bits, because two large 32-bit values could overflow before the
    // comparison.
    if (position < 0 || count < 0 ||
        static_cast<std::int64_t>(position) + count > static_cast<std::int64_t>(buffer.size())) {
        return fail(codes::OperationDenied, "The position and count lie outside the buffer");
    }
    Task& t = *it->second;
    t.deadline = Clock::now() + settings_.values().task_timeout;
    // A block that would run past the end is refused as a whole. With a size of 10, 8 bytes
    // received and 4 more offered, 12 exceeds 10 and nothing is added. The overrun is remembered,
    // so finishing with 0 fails even if the count fits later; RestartItemData clears it.
    if (t.length && static_cast<std::int64_t>(t.received.size()) + count > *t.length) {
        t.overrun = true;
        return fail(codes::OperationDenied, "The data runs past the file's size of " + std::to_string(*t.length) + " bytes");
    }
    t.received.append(reinterpret_cast<const char*>(buffer.data()) + position, static_cast<size_t>(count));
    return shell::ok();
}

Status FakeKit::RestartItemData(std::int64_t task_id) {
    if (auto f = precheck("RestartItemData", {num(task_id)}); !f) return f;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || it->second->kind != kData || it->second->state == Task::Ended) {
        return fail(codes::InvalidOpId, "No open download task has this id");
    }
    it->second->received.clear();
    it->second->overrun = false;
    it->second->deadline = Clock::now() + settings_.values().task_timeout;
    return shell::ok();
}

Status FakeKit::ReadItemData(std::int64_t task_id, std::int64_t position, std::span<std::uint8_t> buffer,
                             std::int32_t offset, std::int32_t count) {
    if (auto f = precheck("ReadItemData", {num(task_id), num(position), num(offset), num(count)}); !f) return f;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || (it->second->kind != kCreateFile && it->second->kind != kUpdateFile) ||
        it->second->state == Task::Ended) {
        return fail(codes::InvalidOpId, "No open upload task has this id");
    }
    if (position < 0 || offset < 0 || count < 0 ||
        static_cast<std::int64_t>(offset) + count > static_cast<std::int64_t>(buffer.size())) {
        return fail(codes::OperationDenied, "The position, offset and count lie outside the buffer");
    }
    Task& t = *it->second;
    const std::string& data = t.node ? t.node->data : t.snapshot;
    // Subtracting avoids the overflow that position + count could cause. With 10 bytes of data,
    // position 8 and count 3, only 2 are left and the read fails; position 10 with count 0 is
    // valid.
    if (position > static_cast<std::int64_t>(data.size()) ||
        static_cast<std::int64_t>(data.size()) - position < count) {
        return fail(codes::FileDataReadError, "Fewer bytes than requested are there");
    }
    std::copy_n(data.begin() + position, count, buffer.begin() + offset);
    t.deadline = Clock::now() + settings_.values().task_timeout;
    return shell::ok();
}

Status FakeKit::FinalizeTask(std::int64_t task_id, std::int32_t result_code) {
    if (auto f = precheck("FinalizeTask", {num(task_id), num(result_code)}); !f) return f;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || it->second->state == Task::Ended) {
        // A deletion or rename its handler accepted is answered once it reached the server.
        const auto before = records_.size();
        // The task may be gone because its handler returned 0, while the record of the deletion or
        // rename still waits. Finding it by process and task id makes this call succeed once; a
        // second one answers InvalidOpId.
        std::erase_if(records_, [&](const Record& r) { return r.process == process_ && r.task == task_id; });
        if (records_.size() < before) return shell::ok();
        return fail(codes::InvalidOpId, "No open task has this id");
    }
    auto t = it->second;
    // Must be set before end_task, where keep_record uses it to tell a real answer from a
    // cancellation.
    t->answered = true;
    // For these kinds the handler's return decides what happens next, so an answer given while it
    // still runs is only stored and applied by after_handler. The other kinds end at once, even in
    // the middle of their handler.
    const bool deferred = t->kind == kCreateFolder || t->kind == kDeleteFile || t->kind == kDeleteFolder ||
                          t->kind == kRenameFile || t->kind == kRenameFolder;
    if (t->state == Task::Raising && deferred) {
        if (t->early_code) return fail(codes::InvalidOpId, "The task is already finalized");
        t->early_code = result_code;
        return shell::ok();
    }
    // end_task would reach the same verdict, but only here can the caller be told, with the number
    // of bytes received.
    if (t->kind == kData && result_code == codes::Ok && t->length &&
        (static_cast<std::int64_t>(t->received.size()) != *t->length || t->overrun)) {
        const std::string got = t->overrun ? "more than" : std::to_string(t->received.size()) + " of";
        end_task(*t, codes::FileDataReadError);
        return fail(codes::FileDataReadError,
                    "The download received " + got + " the file's " + std::to_string(*t->length) + " bytes");
    }
    end_task(*t, result_code);
    // end_task sets this flag when a child could not be made. The local shared pointer keeps the
    // task readable although it has already left tasks_.
    if (t->listing_failed) return fail(codes::OperationError, "Failed to create the listed items: No space left on device");
    return shell::ok();
}

// ---- scripted events -------------------------------------------------------------------------


#define FAKE_RAISE_TASK(EventType, slot, kind_value, path_expr)                                  \
    Result<std::int32_t> FakeKit::Raise(EventType ev) {                                          \
        std::shared_ptr<Task> t;                                                                 \
        {                                                                                        \
            std::lock_guard lock(mu_);                                                           \
            if (ev.task_id <= 0 || tasks_.count(ev.task_id)) {                                   \
                return fail(codes::InvalidOpId, "The task id is not free");                      \
            }                                                                                    \
            Node* n = nullptr;                                                                   \
            if (auto parts = support::parse_method_path(path_expr)) n = find_node(*parts);       \
            t = new_task(kind_value, n, ev.task_id);                                             \
            t->path = path_expr;                                                                 \
            if (n) {                                                                             \
                t->snapshot = n->data;                                                           \
                t->change_seq = n->change_seq;                                                   \
                if (kind_value == kList) n->list_task = t->id;                                   \
                if (kind_value == kData) n->data_task = t->id;                                   \
                if (kind_value == kCreateFile || kind_value == kUpdateFile || kind_value == kCreateFolder) \
                    n->sync_tasks++;                                                             \
            }                                                                                    \
        }                                                                                        \
        std::int32_t code = raise_now([this, &ev] { return call(slot, ev); });                   \
        std::lock_guard lock(mu_);                                                               \
        after_handler(t, code);                                                                  \
        return code;                                                                             \
    }

// Scripted events need a positive task id that is not in use. They run their handler on the worker
// and return its code, leaving the task open when that is Pending. The path need not exist in the
// tree, and renames are looked up by their old path. A deletion or rename raised this way neither
// changes the tree nor leaves a record.
FAKE_RAISE_TASK(ListDirectoryEvent, OnListDirectory, kList, ev.path)
FAKE_RAISE_TASK(GetFileDataEvent, OnGetFileData, kData, ev.path)
FAKE_RAISE_TASK(CreateFileEvent, OnCreateFile, kCreateFile, ev.path)
FAKE_RAISE_TASK(UpdateFileEvent, OnUpdateFile, kUpdateFile, ev.path)
FAKE_RAISE_TASK(DeleteFileEvent, OnDeleteFile, kDeleteFile, ev.path)
FAKE_RAISE_TASK(DeleteFolderEvent, OnDeleteFolder, kDeleteFolder, ev.path)
FAKE_RAISE_TASK(RenameFileEvent, OnRenameFile, kRenameFile, ev.old_path)
FAKE_RAISE_TASK(RenameFolderEvent, OnRenameFolder, kRenameFolder, ev.old_path)
FAKE_RAISE_TASK(CreateFolderEvent, OnCreateFolder, kCreateFolder, ev.path)
FAKE_RAISE_TASK(UpdateFolderEvent, OnUpdateFolder, kUpdateFolder, ev.path)

Result<std::int32_t> FakeKit::Raise(CancelTaskEvent ev) {
    {
        // The kit withdraws the task: it has ended before the handler runs.
        std::lock_guard lock(mu_);
        if (auto it = tasks_.find(ev.task_id); it != tasks_.end()) {
            auto t = it->second;
            end_task(*t, codes::Cancelled);
        }
    }
    return raise_now([this, &ev] { return call(OnCancelTask, ev); });
}

Result<std::int32_t> FakeKit::Raise(LogEvent ev) {
    return raise_now([this, &ev] { return call(OnLog, ev); });
}

Result<std::int32_t> FakeKit::Raise(ErrorEvent ev) {
    return raise_now([this, &ev] { return call(OnError, ev); });
}

// ---- a process in the folder -------------------------------------------------------------------

namespace {

// Either an errno in error, or 0 and the parts of the path.
struct Resolved {
    int error = 0;
    std::vector<std::string> parts;
};

// Local paths may come with either separator in front or with none: "a/b" is read as "/a/b" and an
// empty path as the root. A path that cannot be parsed gives EINVAL.
Resolved parts_of(std::string_view path) {
    std::string p(path);
    if (p.empty() || (p[0] != '/' && p[0] != '\\')) p = "/" + p;
    auto parts = support::parse_method_path(p);
    if (!parts) return {EINVAL, {}};
    return {0, *parts};
}

}  // namespace

// The caller holds the lock in l. The job needs mu_ to settle the task, and wait_task releases it
// only inside its wait, so a quick handler cannot finish unnoticed. The handler itself runs
// without the lock.
int FakeKit::wait_new(Lock& l, const std::shared_ptr<Task>& t, std::function<std::int32_t()> handler) {
    raise_async([this, t, handler = std::move(handler)] {
        std::int32_t code = handler();
        std::lock_guard lock(mu_);
        after_handler(t, code);
    });
    return wait_task(l, t);
}

int FakeKit::ensure_listed(Lock& l, Node* dir) {
    if (!active_) return EIO;
    std::shared_ptr<Task> t;
    // A listing of this folder is already under way, so this caller waits for its result and the
    // handler is not called twice.
    if (dir->list_task && tasks_.count(dir->list_task)) return wait_task(l, tasks_[dir->list_task]);
    t = new_task(kList, dir);
    dir->list_task = t->id;
    auto ev = std::make_shared<ListDirectoryEvent>(ListDirectoryEvent{t->id, t->path, 0});
    return wait_new(l, t, [this, ev] { return call(OnListDirectory, *ev); });
}

// Fetches a whole file, or joins the download already running for it. Fails with EIO while
// inactive. The lock is released during the wait, so file may be gone when this returns.
int FakeKit::ensure_hydrated(Lock& l, Node* file) {
    if (!active_) return EIO;
    if (file->data_task && tasks_.count(file->data_task)) return wait_task(l, tasks_[file->data_task]);
    auto t = new_task(kData, file);
    file->data_task = t->id;
    auto ev = std::make_shared<GetFileDataEvent>(GetFileDataEvent{t->id, t->path, 0, file->size, 0});
    return wait_new(l, t, [this, ev] { return call(OnGetFileData, *ev); });
}

// Goes down the first count parts, listing unlisted folders on the way, and sets out only on
// success. For "/a/b" with count 2 the root and "a" get listed; "b" itself only when list_last is
// set, as for reading a folder's names.
int FakeKit::walk(Lock& l, const std::vector<std::string>& parts, size_t count, bool list_last, Node** out) {
    // Every wait may change the tree, so the walk starts again after each one.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Node* n = root_.get();
        bool waited = false;
        for (size_t i = 0; i <= count; ++i) {
            // Only a tracked folder without content is asked for. The last item is left unlisted
            // unless the caller needs its children.
            if (n->folder && n->tracked && !n->content && (i < count || list_last)) {
                if (int e = ensure_listed(l, n); e) return e;
                waited = true;
                break;
            }
            if (i == count) break;
            if (!n->folder) return ENOTDIR;
            n = child(n, parts[i]);
            if (!n) return ENOENT;
        }
        if (!waited) {
            *out = n;
            return 0;
        }
    }
    // Gives up after 1000 restarts, so a tree that keeps changing cannot hold the caller for ever.
    return EIO;
}

// Announces a file's current content to the server. While inactive it does nothing, and the dirty
// flag makes the next Activate call it again.
void FakeKit::raise_sync_event(Node* n) {
    if (n->folder || excluded(n->name) || !active_) return;
    // A file whose creation is still under way is already being announced, so a second write
    // during that time goes out as UpdateFile and not as another CreateFile.
    const bool update = n->tracked || n->sync_tasks > 0;
    auto t = new_task(update ? kUpdateFile : kCreateFile, n);
    t->snapshot = n->data;
    t->change_seq = n->change_seq;
    n->sync_tasks++;
    const std::int64_t size = static_cast<std::int64_t>(n->data.size());
    const auto now = support::filetime_now();
    if (update) {
        auto ev = std::make_shared<UpdateFileEvent>(
            UpdateFileEvent{t->id, t->path, change::Content | change::MTime, size, now, 0});
        raise_async([this, t, ev] {
            std::int32_t code = call(OnUpdateFile, *ev);
            std::lock_guard lock(mu_);
            after_handler(t, code);
        });
    } else {
        auto ev = std::make_shared<CreateFileEvent>(CreateFileEvent{t->id, t->path, n->attributes, size, now, now, now, 0});
        raise_async([this, t, ev] {
            std::int32_t code = call(OnCreateFile, *ev);
            std::lock_guard lock(mu_);
            after_handler(t, code);
        });
    }
}

Local<std::string> FakeKit::LocalRead(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return {r.error, {}};
    Lock l(mu_);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Node* n = nullptr;
        if (int e = walk(l, r.parts, r.parts.size(), false, &n); e) return {e, {}};
        if (n->folder) return {EISDIR, {}};
        // The data is copied while the lock is held, so later writes do not affect the result.
        // After a download the loop walks the path again, since the file may have been removed or
        // emptied during the wait.
        if (n->content) return {0, n->data};
        if (int e = ensure_hydrated(l, n); e) return {e, {}};
    }
    return {EIO, {}};
}

int FakeKit::LocalOpenClose(std::string_view path, bool truncate) {
    auto r = parts_of(path);
    if (r.error) return r.error;
    Lock l(mu_);
    Node* n = nullptr;
    // Opening without truncation needs the item only to exist: nothing is downloaded and no event
    // is raised for the file.
    if (int e = walk(l, r.parts, r.parts.size(), false, &n); e || !truncate) return e;
    if (n->folder) return EISDIR;
    // Emptied, whatever the access mode: a download is not needed any more.
    if (n->data_task && tasks_.count(n->data_task)) cancel_task(*tasks_[n->data_task]);
    n->data.clear();
    n->content = true;
    n->dirty = true;
    n->change_seq++;
    raise_sync_event(n);
    return 0;
}

int FakeKit::LocalWrite(std::string_view path, std::string_view data, bool append) {
    auto r = parts_of(path);
    if (r.error) return r.error;
    if (r.parts.empty()) return EISDIR;
    Lock l(mu_);
    const std::string& name = r.parts.back();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Node* parent = nullptr;
        // The parent is listed first, so a file that exists only on the server is found and not
        // mistaken for a new one.
        if (int e = walk(l, r.parts, r.parts.size() - 1, true, &parent); e) return e;
        if (!parent->folder) return ENOTDIR;
        Node* n = child(parent, name);
        if (!n) {
            if (support::check_name(name) != support::NameProblem::None) return EINVAL;
            if (has_twin(parent, name, nullptr)) return EEXIST;
            auto node = std::make_unique<Node>();
            node->parent = parent;
            node->name = name;
            node->content = true;
            node->dirty = true;
            node->data = std::string(data);
            node->change_seq = 1;
            // The raw pointer is taken before ownership moves into the map; it stays valid because
            // the node itself does not move.
            n = node.get();
            parent->children[name] = std::move(node);
            raise_sync_event(n);
            return 0;
        }
        if (n->folder) return EISDIR;
        // Appending needs the existing bytes, so they are fetched first. The wait may have changed
        // the tree and n may be stale, hence the new round. Overwriting needs no download.
        if (append && !n->content) {
            if (int e = ensure_hydrated(l, n); e) return e;
            continue;
        }
        if (n->data_task && tasks_.count(n->data_task)) {
            // Emptied before its download finished: the download is withdrawn.
            auto t = tasks_[n->data_task];
            cancel_task(*t);
        }
        n->data = append ? n->data + std::string(data) : std::string(data);
        n->content = true;
        n->dirty = true;
        // Raised before the event is made, so the new task carries this number and an older upload
        // that ends later cannot mark the new content as clean.
        n->change_seq++;
        raise_sync_event(n);
        return 0;
    }
    return EIO;
}

int FakeKit::LocalDelete(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return r.error;
    if (r.parts.empty()) return EBUSY;
    Lock l(mu_);
    Node* n = nullptr;
    if (int e = walk(l, r.parts, r.parts.size(), false, &n); e) return e;
    if (n->folder) return EISDIR;
    // Excluded names and an inactive kit involve no handler, so the file goes at once.
    if (excluded(n->name) || !active_) {
        remove(n);
        return 0;
    }
    auto t = new_task(kDeleteFile, n);
    t->recordable = true;
    auto ev = std::make_shared<DeleteFileEvent>(DeleteFileEvent{t->id, t->path, 0});
    // The file is still there while the handler decides, and any error leaves it in place and is
    // passed on as an errno.
    if (int e = wait_new(l, t, [this, ev] { return call(OnDeleteFile, *ev); }); e) return e;
    // Looked up again because the server may have deleted the item during the wait, which would
    // leave n dangling.
    if (Node* again = find_node(r.parts)) remove(again);
    return 0;
}

int FakeKit::LocalRemoveFolder(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return r.error;
    if (r.parts.empty()) return EBUSY;
    Lock l(mu_);
    Node* n = nullptr;
    // Its children on the server decide whether it is empty.
    if (int e = walk(l, r.parts, r.parts.size(), true, &n); e) return e;
    if (!n->folder) return ENOTDIR;
    if (!n->children.empty()) return ENOTEMPTY;
    if (excluded(n->name) || !active_) {
        remove(n);
        return 0;
    }
    // Only an empty folder gets this far, so the event never stands for deleted children. The rest
    // follows LocalDelete: the folder goes only after a success, and by a fresh lookup.
    auto t = new_task(kDeleteFolder, n);
    t->recordable = true;
    auto ev = std::make_shared<DeleteFolderEvent>(DeleteFolderEvent{t->id, t->path, 0});
    if (int e = wait_new(l, t, [this, ev] { return call(OnDeleteFolder, *ev); }); e) return e;
    if (Node* again = find_node(r.parts)) remove(again);
    return 0;
}

int FakeKit::LocalMakeFolder(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return r.error;
    if (r.parts.empty()) return EEXIST;
    Lock l(mu_);
    Node* parent = nullptr;
    if (int e = walk(l, r.parts, r.parts.size() - 1, true, &parent); e) return e;
    const std::string& name = r.parts.back();
    if (support::check_name(name) != support::NameProblem::None) return EINVAL;
    if (child(parent, name) || has_twin(parent, name, nullptr)) return EEXIST;
    // A folder made locally has no children on the server to ask for, so it counts as listed.
    // Untracked also means dirty, which marks it for a later CreateFolder event.
    auto make = [&](Node* p, bool tracked) {
        auto node = std::make_unique<Node>();
        node->parent = p;
        node->name = name;
        node->folder = true;
        node->content = true;
        node->tracked = tracked;
        node->dirty = !tracked;
        Node* raw = node.get();
        p->children[name] = std::move(node);
        return raw;
    };
    if (excluded(name) || !active_) {
        make(parent, false);
        return 0;
    }
    // Raised before the folder exists: a refusal leaves nothing behind.
    auto t = new_task(kCreateFolder, nullptr);
    t->path = support::event_path(r.parts);
    auto now = support::filetime_now();
    auto ev = std::make_shared<CreateFolderEvent>(CreateFolderEvent{t->id, t->path, attr::Directory, now, now, 0});
    if (int e = wait_new(l, t, [this, ev] { return call(OnCreateFolder, *ev); }); e) return e;
    // The parent may have been removed, or the same name created, while the handler ran, so both
    // are checked again before the folder is made.
    parent = find_node({r.parts.begin(), r.parts.end() - 1});
    if (!parent) return ENOENT;
    if (child(parent, name)) return EEXIST;
    // Tracked at once when the handler completed the task with 0. If it is Pending the folder
    // starts out of sync, and the task gets the node below so that end_task can mark it when
    // FinalizeTask arrives.
    Node* n = make(parent, t->state == Task::Ended && t->final_code == codes::Ok);
    if (t->state == Task::Open) {
        t->node = n;
        n->sync_tasks++;
    }
    return 0;
}

// Moves a node for server renames and local ones alike; the caller has done all checks. With
// safe_save the source replaces a tracked file and takes over its identity, as when an editor
// writes a temporary file and renames it over the document.
int FakeKit::local_rename_apply(Node* src, Node* newparent, const std::string& newname, bool safe_save) {
    Node* oldparent = src->parent;
    const std::string oldname = src->name;
    const bool was_excluded = excluded(oldname);
    Node* dst = child(newparent, newname);
    if (dst) {
        if (safe_save) {
            // Copied from the old target before it is removed. Being tracked makes the raised
            // event an UpdateFile, so the server sees a change to the existing file.
            src->tracked = true;
            src->attributes = dst->attributes;
            src->c = dst->c;
        }
        remove(dst);
    }
    // Only the owning pointer changes hands, so src stays valid and its children keep their parent
    // pointers.
    auto owned = std::move(oldparent->children[oldname]);
    oldparent->children.erase(oldname);
    owned->name = newname;
    owned->parent = newparent;
    newparent->children[newname] = std::move(owned);
    if (safe_save || (!src->folder && !src->tracked && was_excluded && !excluded(newname))) {
        // A safe save updates the tracked file; a temporary file given a real name is new.
        src->dirty = true;
        src->change_seq++;
        raise_sync_event(src);
    }
    return 0;
}

int FakeKit::LocalRename(std::string_view from, std::string_view to) {
    auto rf = parts_of(from);
    auto rt = parts_of(to);
    if (rf.error || rt.error) return EINVAL;
    if (rf.parts.empty() || rt.parts.empty()) return EBUSY;
    Lock l(mu_);
    Node* src = nullptr;
    Node* np = nullptr;
    if (int e = walk(l, rt.parts, rt.parts.size() - 1, true, &np); e) return e;
    if (int e = walk(l, rf.parts, rf.parts.size(), false, &src); e) return e;
    // Finding the source may have waited for a listing and changed the tree, so the target's
    // parent found earlier cannot be relied on.
    np = find_node({rt.parts.begin(), rt.parts.end() - 1});
    if (!np || !np->folder) return ENOENT;
    const std::string& newname = rt.parts.back();
    if (support::check_name(newname) != support::NameProblem::None) return EINVAL;
    Node* dst = child(np, newname);
    if (dst == src) return 0;
    if (has_twin(np, newname, src)) return EEXIST;
    if (dst) {
        if (src->folder && !dst->folder) return ENOTDIR;
        if (!src->folder && dst->folder) return EISDIR;
        // A tracked target folder that was not listed yet counts as not empty, since its children
        // on the server are unknown.
        if (dst->folder && (!dst->children.empty() || (dst->tracked && !dst->content))) return ENOTEMPTY;
    }
    if (src->folder) {
        for (Node* a = np; a; a = a->parent) {
            if (a == src) return EINVAL;
        }
    }
    // A file that is untracked or has an excluded name, moved over a tracked one, is treated as a
    // save: renaming an excluded "doc.tmp" to a tracked "doc.txt" raises an UpdateFile for
    // "doc.txt" and no rename event.
    const bool safe_save = !src->folder && dst && dst->tracked && (!src->tracked || excluded(src->name));
    if (safe_save || excluded(src->name) || !active_) return local_rename_apply(src, np, newname, safe_save);
    auto t = new_task(src->folder ? kRenameFolder : kRenameFile, src);
    const std::string new_path = support::event_path(rt.parts);
    t->recordable = true;
    t->new_path = new_path;
    int e;
    if (src->folder) {
        auto ev = std::make_shared<RenameFolderEvent>(RenameFolderEvent{t->id, t->path, new_path, 0});
        e = wait_new(l, t, [this, ev] { return call(OnRenameFolder, *ev); });
    } else {
        auto ev = std::make_shared<RenameFileEvent>(RenameFileEvent{t->id, t->path, new_path, 0});
        e = wait_new(l, t, [this, ev] { return call(OnRenameFile, *ev); });
    }
    if (e) return e;
    // Both ends are looked up again after the wait. If either has gone the move fails with ENOENT
    // although the handler accepted it.
    src = find_node(rf.parts);
    np = find_node({rt.parts.begin(), rt.parts.end() - 1});
    if (!src || !np) return ENOENT;
    return local_rename_apply(src, np, newname, false);
}

Local<std::vector<std::string>> FakeKit::LocalList(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return {r.error, {}};
    Lock l(mu_);
    Node* n = nullptr;
    // Lists the folder itself too, so its names include children that so far existed only on the
    // server.
    if (int e = walk(l, r.parts, r.parts.size(), true, &n); e) return {e, {}};
    if (!n->folder) return {ENOTDIR, {}};
    std::vector<std::string> names;
    for (auto& [name, c] : n->children) names.push_back(name);
    return {0, names};
}

Local<Item> FakeKit::LocalStat(std::string_view path) {
    auto r = parts_of(path);
    if (r.error) return {r.error, {}};
    Lock l(mu_);
    Node* n = nullptr;
    // May list the folders above the item, but downloads nothing: a placeholder reports its
    // announced size.
    if (int e = walk(l, r.parts, r.parts.size(), false, &n); e) return {e, {}};
    return {0, snapshot(n)};
}

// ---- inspection ---------------------------------------------------------------------------------

std::optional<Item> FakeKit::Find(std::string_view path) const {
    auto r = parts_of(path);
    if (r.error) return std::nullopt;
    std::lock_guard lock(mu_);
    // Looks only at what the tree holds, without listing or raising events, so a check does not
    // change what it checks. LocalStat is the variant that acts like a process.
    Node* n = find_node(r.parts);
    if (!n) return std::nullopt;
    return snapshot(n);
}

std::vector<Item> FakeKit::Items() const {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    collect(root_.get(), out);
    return out;
}

std::vector<std::int64_t> FakeKit::OpenTasks() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    // Ended tasks have left the map, so these ids are the tasks still Raising or Open, in
    // ascending order if tasks_ is an ordered map.
    for (auto& [id, t] : tasks_) out.push_back(id);
    return out;
}

}  // namespace kit::fake
