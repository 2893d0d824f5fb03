/*
 * Cuts paths at either kind of slash and compares them name by name. The parts are views into the
 * caller's text, which must outlive them.
 */
#include "src/support/path.h"

namespace vbd::support::path {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_all(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    // Goes one step past the end to push the last part too: "a/" gives "a" and "", and an empty
    // path gives one empty part.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i])) continue;
        parts.push_back(path.substr(begin, i - begin));
        begin = i + 1;
    }
    return parts;
}

bool Components::is_prefix_of(const Components& other) const {
    if (absolute != other.absolute || names.size() > other.names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != other.names[i]) return false;
    return true;
}

Components split_path(std::string_view path) {
    Components c;
    c.absolute = !path.empty() && is_separator(path.front());
    for (std::string_view part : split_all(path))
        if (!part.empty() && part != ".") c.names.push_back(part);
    return c;
}

}  // namespace vbd::support::path
