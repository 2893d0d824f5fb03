#pragma once
// One value per type for the whole run. The first registration of a type wins;
// later ones are dropped. Values are shared with every command and callback.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class ManagedState {
public:
    // Answers false when a value of this type was already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
