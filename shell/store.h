#pragma once
// The store facility: named key-value stores of JSON values, shared by native
// code and the page, each persisted as one JSON file in the facility's folder.
//
// Every change, native or from the page, is visible to every reader as soon as
// the store's lock is released, is published to the page as the event
// "store://change" and is written to disk atomically (temporary file, fsync,
// rename, fsync of the folder). The folder is private to the user (0700), the
// files too (0600). Store values are never logged.

#include "shell/facility.h"
#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class AppHandle;

// Payload: {"store": id, "state": {...all keys...}, "source": client id or null}.
// `source` is the `client` that the page named with its change, null for a
// native change.
inline constexpr const char* kStoreChangeEvent = "store://change";

// The text of a read of a key the store does not hold.
std::string key_not_found_text(std::string_view key);

namespace store_detail {
struct Publisher;
}

class Store : public std::enable_shared_from_this<Store> {
public:
    // Holds the store's lock. Changes made through it are published when the
    // lock is released and saved by `commit` (or the destructor). Do not call
    // the store's one-step operations while holding a guard on this thread.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        // Releases the lock when still held, and saves what this guard
        // changed; a failed save is logged.
        ~Guard();

        // None when the key is missing.
        const nlohmann::json* find(std::string_view key) const;
        // The value, or "key not found: {}".
        Result<nlohmann::json> get(std::string_view key) const;
        bool has(std::string_view key) const;
        std::vector<std::string> keys() const;
        // The whole store: a JSON object.
        const nlohmann::json& state() const;

        void set(const std::string& key, nlohmann::json value);
        // Answers whether the key was there.
        bool remove(std::string_view key);
        void clear();
        // Sets every key of `object`; other keys stay.
        void patch(const nlohmann::json& object);

        // Releases the lock and publishes the change, without saving.
        void release();
        // Releases the lock, publishes the change, then saves it; answers the
        // save error.
        Status<> commit();

    private:
        friend class Store;
        Guard(std::shared_ptr<Store> store, std::optional<std::string> source);
        void mark_changed() { changed_ = true; }

        std::shared_ptr<Store> store_;
        std::unique_lock<std::mutex> lock_;
        std::optional<std::string> source_;
        bool changed_ = false;
    };

    const std::string& id() const { return id_; }
    std::filesystem::path file() const;

    Guard lock();

    // One-step forms: each takes the lock for one operation and, for a change,
    // saves before it answers.
    Result<nlohmann::json> get(std::string_view key);
    Status<> set(const std::string& key, nlohmann::json value);
    Status<> remove(std::string_view key);

    // Writes the current state unless it is already on disk.
    Status<> save();
    // Empties the store and removes its file.
    Status<> destroy(std::optional<std::string> source = std::nullopt);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // For the facility: the store's state from its file (empty when there is
    // none; a corrupt file is kept aside with a warning).
    static Result<std::shared_ptr<Store>> open(std::filesystem::path folder, std::string id,
                                               std::shared_ptr<store_detail::Publisher> publisher);
    Guard lock_for(std::optional<std::string> source);

private:
    Store(std::filesystem::path folder, std::string id, nlohmann::json state,
          std::shared_ptr<store_detail::Publisher> publisher);

    const std::filesystem::path folder_;
    const std::string id_;
    std::shared_ptr<store_detail::Publisher> publisher_;

    std::mutex mutex_;  // guards state_ and version_
    nlohmann::json state_;
    std::uint64_t version_ = 0;

    std::mutex save_mutex_;  // taken before mutex_; guards saved_version_
    std::uint64_t saved_version_ = 0;
};

class StoreFacility : public Facility {
public:
    // `folder` holds the stores; created (0700) when the first store is saved.
    explicit StoreFacility(std::filesystem::path folder);
    ~StoreFacility() override;

    std::string name() const override { return "store"; }
    Status<> init(Application& app) override;
    bool handle(std::string_view operation, InvokeRequest& request) override;
    // Saves what a failed save left unsaved, and stops publishing.
    void shutdown(Application& app) override;

    // Where change events go; `init` attaches the application.
    void attach(AppHandle& app);
    void detach();

    // The store of that id, loaded from its file on first use.
    Result<std::shared_ptr<Store>> store(std::string_view id);
    const std::filesystem::path& folder() const { return folder_; }
    // Ids of the loaded stores and of the stores saved in the folder, sorted.
    std::vector<std::string> store_ids() const;
    // Saves every loaded store; answers the first error.
    Status<> save_all();

private:
    const std::filesystem::path folder_;
    std::shared_ptr<store_detail::Publisher> publisher_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

}  // namespace shell
