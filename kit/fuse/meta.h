#pragma once
// The kit's state of each item, kept in a `user.` extended attribute of the
// backing file, or in an SQLite database where extended attributes are refused.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

std::string encode_meta(const Meta& meta);
std::optional<Meta> decode_meta(const void* data, size_t size);

}  // namespace kit::fusekit
