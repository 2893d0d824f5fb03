/*
 * Times a tree of spans in memory and hands it to the client as one event when the root span
 * finishes. Transaction::start makes a Root and its first Node; children get Nodes of their own on
 * the same Root, and finishing one appends it there as JSON. Children must therefore finish before
 * their transaction to be part of it.
 */
#include "src/sentry/transaction.h"

#include "src/sentry/client.h"
#include "src/sentry/protocol.h"

#include <mutex>
#include <vector>

namespace vbd::sentry {
namespace {
// Children beyond this are dropped rather than growing a transaction without end.
constexpr std::size_t kMaxSpans = 1000;
}  // namespace

// Shared by the nodes of one transaction and kept alive by them. The client and trace id are set
// before a handle exists and are read without the lock; the spans and the finished flag need it.
struct Span::Root {
    std::mutex mutex;
    std::shared_ptr<Client> client;  // none: not sampled
    std::string trace_id;
    std::vector<nlohmann::json> spans;
    bool finished = false;
};

// What the copies of a handle share. The root's mutex also guards data and finished here; the ids,
// op and description stay as set at creation.
struct Span::Node {
    std::shared_ptr<Root> root;
    std::string span_id;
    std::string parent_span_id;  // empty for the transaction itself
    std::string op;
    std::string description;    // the transaction's name for the root
    WallClock::time_point started = WallClock::now();
    nlohmann::json data = nlohmann::json::object();
    bool finished = false;
};

std::string Span::trace_id() const { return node_ ? node_->root->trace_id : std::string(); }
std::string Span::span_id() const { return node_ ? node_->span_id : std::string(); }
bool Span::sampled() const { return node_ && node_->root->client != nullptr; }

std::string Span::trace_header() const {
    if (!node_) return {};
    return trace_id() + "-" + span_id() + (sampled() ? "-1" : "-0");
}

void Span::set_data(const std::string& key, nlohmann::json value) {
    if (!node_) return;
    std::lock_guard lock(node_->root->mutex);
    node_->data[key] = std::move(value);
}

// The child keeps its parent's id, not its node, so the parent's handle may go first. An invalid
// parent gives an invalid child, on which calls do nothing.
Span Span::start_child(std::string op, std::string description) const {
    if (!node_) return {};
    auto child = std::make_shared<Node>();
    child->root = node_->root;
    child->span_id = random_hex_id16();
    child->parent_span_id = node_->span_id;
    child->op = std::move(op);
    child->description = std::move(description);
    return Span(std::move(child));
}

void Span::finish() {
    if (!node_) return;
    Root& root = *node_->root;
    // Read before locking, so that waiting for another thread does not lengthen the span.
    const auto now = WallClock::now();
    nlohmann::json transaction;
    {
        std::lock_guard lock(root.mutex);
        if (node_->finished) return;
        node_->finished = true;
        if (!node_->parent_span_id.empty()) {
            // A child that ends after its transaction, or once 1000 are kept, is left out
            // silently.
            if (root.finished || root.spans.size() >= kMaxSpans) return;
            nlohmann::json span{{"trace_id", root.trace_id},
                                {"span_id", node_->span_id},
                                {"parent_span_id", node_->parent_span_id},
                                {"op", node_->op},
                                {"description", node_->description},
                                {"start_timestamp", rfc3339(node_->started)},
                                {"timestamp", rfc3339(now)}};
            if (!node_->data.empty()) span["data"] = node_->data;
            root.spans.push_back(std::move(span));
            return;
        }
        // Set even without a client, so that later children are no longer collected.
        root.finished = true;
        if (!root.client) return;
        nlohmann::json trace{{"type", "trace"}, {"trace_id", root.trace_id}, {"span_id", node_->span_id},
                             {"op", node_->op}};
        if (!node_->data.empty()) trace["data"] = node_->data;
        transaction = {{"type", "transaction"},
                       {"transaction", node_->description},
                       {"transaction_info", {{"source", "custom"}}},
                       {"start_timestamp", rfc3339(node_->started)},
                       {"timestamp", rfc3339(now)},
                       {"contexts", {{"trace", std::move(trace)}}},
                       {"spans", std::move(root.spans)}};
    }
    // Called after the lock is released, so that other threads using this tree need not wait for
    // the client.
    root.client->capture_transaction(std::move(transaction));
}

std::string Transaction::name() const { return node_ ? node_->description : std::string(); }
std::string Transaction::op() const { return node_ ? node_->op : std::string(); }

Transaction Transaction::start(std::string name, std::string op) {
    auto root = std::make_shared<Root>();
    // Sampling is settled here: binding or unbinding a client later does not change this
    // transaction.
    root->client = bound_client();
    root->trace_id = random_hex_id32();
    auto node = std::make_shared<Node>();
    node->root = std::move(root);
    node->span_id = random_hex_id16();
    node->op = std::move(op);
    node->description = std::move(name);
    return Transaction(std::move(node));
}

}  // namespace vbd::sentry
