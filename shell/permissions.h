#pragma once
// What the page may call on the shell's facilities: grants of operations to
// window patterns, with the scope (allow and deny entries) of each operation.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Grant {
    std::string facility;                 // "store"
    std::vector<std::string> windows;     // window patterns: a label or "*"
    std::vector<std::string> operations;  // "load", "get", ...
    Scope scope;                          // applies to these operations
};

class PermissionTable {
public:
    PermissionTable() = default;
    explicit PermissionTable(std::vector<Grant> grants, std::vector<std::pair<std::string, Scope>> facility_scopes = {});

    // `operation` is "<facility>.<operation>".
    bool allows(std::string_view operation, std::string_view window_label) const;
    // Allow and deny entries that apply to a call: the grants' entries for the
    // operation in that window plus the facility-wide entries.
    Scope scope_for(std::string_view operation, std::string_view window_label) const;

    const std::vector<Grant>& grants() const { return grants_; }
    // Distinct operations granted to any window.
    std::size_t granted_operation_count() const;
    // Operations granted to one window pattern.
    std::size_t operation_count_for_pattern(std::string_view pattern) const;

private:
    std::vector<Grant> grants_;
    std::vector<std::pair<std::string, Scope>> facility_scopes_;
};

// True when a window pattern matches a label ("*" matches every label).
bool window_pattern_matches(std::string_view pattern, std::string_view label);
// Glob match with `*` (any run) and `?` (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
