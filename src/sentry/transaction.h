#pragma once
// Performance transactions and their child spans. Handles are shared: copies
// refer to the same span. Every transaction is sampled while a client is bound
// (sample rate 1.0); without one it is not sampled and is never sent.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vbd::sentry {

class Span {
public:
    Span() = default;
    bool valid() const { return node_ != nullptr; }

    std::string trace_id() const;
    std::string span_id() const;
    bool sampled() const;
    // The trace-propagation header: "{trace id}-{span id}-{1|0}".
    std::string trace_header() const;

    void set_data(const std::string& key, nlohmann::json value);
    Span start_child(std::string op, std::string description) const;
    // Ends the span; the first call counts. A transaction is sent when it is
    // finished; a child is kept in its transaction if that is still open.
    void finish();

protected:
    struct Root;
    struct Node;
    explicit Span(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    std::shared_ptr<Node> node_;
};

class Transaction : public Span {
public:
    Transaction() = default;
    std::string name() const;
    std::string op() const;

    // Starts a transaction through the client bound to the process.
    static Transaction start(std::string name, std::string op);

private:
    using Span::Span;
};

}  // namespace vbd::sentry
