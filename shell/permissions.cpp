/*
 * Decides which operations a window may call and with which scope. Both allows and scope_for go
 * through for_each_matching, which splits "<facility>.<operation>" and visits the grants that fit
 * facility, window and operation, so the two cannot disagree about what is granted. glob_match
 * underlies the window patterns and is also usable for other text.
 */
#include "shell/permissions.h"

#include <set>

namespace shell {
namespace {

// Splits at the first dot: "store.get" gives `store` and `get`, and "a.b.c" gives `a` and `b.c`.
// With either side empty it returns false and leaves the outputs unset.
bool split(std::string_view operation, std::string_view& facility, std::string_view& name) {
    auto dot = operation.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == operation.size()) return false;
    facility = operation.substr(0, dot);
    name = operation.substr(dot + 1);
    return true;
}

// A grant that lists the operation twice is visited twice, so callbacks must tolerate repeats.
template <class F>
void for_each_matching(const std::vector<Grant>& grants, std::string_view operation,
                       std::string_view window_label, F&& f) {
    std::string_view facility, name;
    if (!split(operation, facility, name)) return;
    for (const Grant& grant : grants) {
        if (grant.facility != facility) continue;
        bool window_ok = false;
        for (const auto& pattern : grant.windows) window_ok |= window_pattern_matches(pattern, window_label);
        if (!window_ok) continue;
        for (const auto& op : grant.operations)
            if (op == name) f(grant);
    }
}

}  // namespace

PermissionTable::PermissionTable(std::vector<Grant> grants,
                                 std::vector<std::pair<std::string, Scope>> facility_scopes)
    : grants_(std::move(grants)), facility_scopes_(std::move(facility_scopes)) {}

bool PermissionTable::allows(std::string_view operation, std::string_view window_label) const {
    bool allowed = false;
    for_each_matching(grants_, operation, window_label, [&](const Grant&) { allowed = true; });
    return allowed;
}

Scope PermissionTable::scope_for(std::string_view operation, std::string_view window_label) const {
    Scope scope;
    bool allowed = false;
    for_each_matching(grants_, operation, window_label, [&](const Grant& grant) {
        allowed = true;
        scope.allow.insert(scope.allow.end(), grant.scope.allow.begin(), grant.scope.allow.end());
        scope.deny.insert(scope.deny.end(), grant.scope.deny.begin(), grant.scope.deny.end());
    });
    // Facility-wide entries widen an existing grant but never create one: without a matching grant
    // the scope stays empty.
    if (!allowed) return scope;
    std::string_view facility, name;
    split(operation, facility, name);
    for (const auto& [f, s] : facility_scopes_) {
        if (f != facility) continue;
        scope.allow.insert(scope.allow.end(), s.allow.begin(), s.allow.end());
        scope.deny.insert(scope.deny.end(), s.deny.begin(), s.deny.end());
    }
    return scope;
}

// The set counts an operation once however many grants repeat it.
std::size_t PermissionTable::granted_operation_count() const {
    std::set<std::string> ops;
    for (const Grant& g : grants_)
        for (const auto& op : g.operations) ops.insert(g.facility + "." + op);
    return ops.size();
}

std::size_t PermissionTable::operation_count_for_pattern(std::string_view pattern) const {
    std::set<std::string> ops;
    // Compares the pattern's text, without globbing: asking for "main" does not count grants made
    // to "*".
    for (const Grant& g : grants_)
        for (const auto& w : g.windows)
            if (w == pattern)
                for (const auto& op : g.operations) ops.insert(g.facility + "." + op);
    return ops.size();
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    return glob_match(pattern, label);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with single-star backtracking: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Tries the star with an empty run first, remembering its place and the text position.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // Only the latest star is retried, with its run one character longer. For "a*bc" on
            // "abbc", `c` fails against the second `b`; the run grows to `b`, and `bc` then
            // matches the rest.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace shell
