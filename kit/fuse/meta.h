#pragma once
// The kit's state of each item, kept in a `user.` extended attribute of the
// backing file, or in an SQLite database where extended attributes are refused.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kit::fusekit {

struct Meta {
    static constexpr std::uint32_t Tracked = 0x1;    // the server knows the item
    static constexpr std::uint32_t Content = 0x2;    // file: hydrated; folder: populated
    static constexpr std::uint32_t Dirty = 0x4;      // local change not in sync yet
    static constexpr std::uint32_t Own = 0x8;        // made by the kit's own process
    static constexpr std::uint32_t Hydrating = 0x10; // download bytes are being written

    std::uint32_t flags = 0;
    std::uint32_t attributes = 0;
    std::int64_t size = 0;            // listed size of a placeholder
    std::int64_t creation_time = 0;   // Windows file time
    std::int64_t sync_size = -1;      // content size when last in sync
    std::int64_t sync_mtime_ns = 0;   // backing modification time when last in sync

    bool has(std::uint32_t f) const { return (flags & f) != 0; }
    void set(std::uint32_t f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
};

class MetaStore {
public:
    // `db_path`: where the database lives when needed; `force_db` keeps every state there.
    MetaStore(std::string db_path, bool force_db);
    ~MetaStore();
    MetaStore(const MetaStore&) = delete;
    MetaStore& operator=(const MetaStore&) = delete;

    // `dirfd`/`name` name the backing entry (`name` empty: `dirfd` itself);
    // `rel` is its path below the root, the database key.
    std::optional<Meta> get(int dirfd, const std::string& name, const std::string& rel);
    // Answers 0 or an errno.
    int put(int dirfd, const std::string& name, const std::string& rel, const Meta& meta);
    // The state as the attribute of an open file (one not linked yet too); answers 0,
    // or an errno when the attribute is not kept there (then `put` must store it).
    int put_on(int fd, const Meta& meta);
    void erase(int dirfd, const std::string& name, const std::string& rel);
    // Database rows follow renames and deletions of folders; attributes move with their files.
    void rename_rows(const std::string& old_rel, const std::string& new_rel);
    void erase_rows(const std::string& rel);

    bool database_in_use();

    static constexpr const char* kAttribute = "user.vaultbays-drive.kit";

private:
    bool open_db(bool create);
    std::optional<Meta> db_get(const std::string& rel);
    int db_put(const std::string& rel, const Meta& meta);
    void db_erase(const std::string& rel, bool subtree);

    std::mutex mutex_;
    std::string db_path_;
    bool force_db_;
    sqlite3* db_ = nullptr;
    bool db_tried_ = false;
};

// Deletions and renames a handler accepted whose task has had no answer yet
// (FinalizeTask). The item is gone or moved by then, so the change lives only here
// until it is answered: a process killed before that leaves the record, and the
// next activation raises the change again.
struct ChangeRecord {
    std::int64_t seq = 0;  // order of the changes
    int kind = 0;          // TaskKind
    std::string path, new_path;
};

class ChangeRecords {
public:
    explicit ChangeRecords(std::string db_path);
    ~ChangeRecords();
    ChangeRecords(const ChangeRecords&) = delete;
    ChangeRecords& operator=(const ChangeRecords&) = delete;

    // The root folder's identity (root_identity): records belong to the folder they were made in.
    void set_root(std::string identity);
    // Answers 0 or an errno. A rename (`is_rename` of its kind) takes the earlier records
    // below its source along (support::follow_accepted_rename), in the same transaction.
    int add(std::int64_t task, int kind, const std::string& path, const std::string& new_path,
            const std::function<bool(int kind)>& is_rename);
    // The record raised again as `task` was accepted once more.
    int retask(std::int64_t seq, std::int64_t task);
    // Forgets the record of a task of this process; false when there is none.
    bool answer(std::int64_t task);
    void forget(std::int64_t seq);
    // The records left by other processes over this root, oldest first. Those of
    // another folder at the root's path (the root was removed and made again) are
    // dropped: their count goes to `dropped`.
    std::vector<ChangeRecord> left_behind(std::size_t& dropped);

private:
    bool open_db(bool create);
    std::mutex mutex_;
    std::string db_path_;
    sqlite3* db_ = nullptr;
    std::string root_;
};

// What tells this root folder from another one made later at its path (inode numbers
// are reused): a random mark kept on the folder, or its inode and birth time where
// the folder takes no extended attributes.
std::string root_identity(int rootfd);

std::string encode_meta(const Meta& meta);
std::optional<Meta> decode_meta(const void* data, size_t size);

}  // namespace kit::fusekit
