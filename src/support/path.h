#pragma once
// Paths inside the synchronisation root as the bridge receives them: parts
// separated by '/' or '\', with or without a leading separator.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vbd::support::path {

bool is_separator(char c);

// Every part between separators, empty ones included: "/a//b" -> "", "a", "", "b".
std::vector<std::string_view> split_all(std::string_view path);

// A path's names; an absolute path starts with a separator. Empty and "."
// parts name nothing and are dropped; ".." is kept (it has no final name).
struct Components {
    bool absolute = false;
    std::vector<std::string_view> names;

    bool operator==(const Components&) const = default;
    // The root counts as a part of an absolute path.
    std::size_t size() const { return names.size() + (absolute ? 1 : 0); }
    // Whether `other` starts with every part of this one (itself included).
    bool is_prefix_of(const Components& other) const;
};
Components split_path(std::string_view path);

}  // namespace vbd::support::path
