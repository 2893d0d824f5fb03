#pragma once
// Small concurrency pieces shared by the bridge: a mutex that remembers a
// holder that left by an exception, a multi-producer channel, and hierarchical
// cancellation tokens, and worker threads that are stopped and joined by
// their owner.

#include "shell/result.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vbd::cbfs_bridge {

// The text of a lock whose previous holder failed while holding it.
inline constexpr const char* kPoisonText = "poisoned lock: another task failed inside";

// A value behind one mutex. A guard destroyed while an exception unwinds marks
// the value poisoned: later `lock` calls fail with kPoisonText, because the
// value may have been left half-changed.
template <class T>
class Guarded {
public:
    class Guard {
    public:
        explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Releases the lock before the guard goes out of scope.
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The guard, or kPoisonText when the value is poisoned.
    shell::Result<Guard, std::string> lock() {
        Guard guard(*this);
        if (poisoned_) return shell::Err(std::string(kPoisonText));
        return guard;
    }
    // The guard even when poisoned (for state that stays usable).
    Guard lock_ignoring_poison() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_; }
    // Marks the value poisoned, as a holder failing inside would.
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read under mutex_
    T value_{};
};

// ---- channel ------------------------------------------------------------------

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Received, Timeout, Disconnected };

template <class T>
class Receiver;

// The sending end of an unbounded multi-producer channel; copies share it.
// The channel is disconnected for the receiver once every sender is gone.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Fails (answering the value back) when the receiver has ended.
    shell::Result<shell::Unit, std::string> send(T value) const {
        if (!state_) return shell::Err(std::string("sending on a closed channel"));
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return shell::Err(std::string("sending on a closed channel"));
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return shell::Unit{};
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // Waits until a value arrives, the deadline passes or every sender is gone.
    // Values already queued are received even after the last sender left.
    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(out);
    }
    RecvStatus recv(std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(out);
    }
    // Never waits.
    RecvStatus try_recv(std::optional<T>& out) {
        std::lock_guard lock(state_->mutex);
        return take(out);
    }

private:
    RecvStatus take(std::optional<T>& out) {
        if (!state_->queue.empty()) {
            out.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            return RecvStatus::Received;
        }
        return state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---- cancellation -------------------------------------------------------------

// A token that can be cancelled once and stays cancelled. A child is cancelled
// whenever its parent is (also when the parent was cancelled before the child
// was made). Copies share one state.
class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const {
        std::vector<std::shared_ptr<State>> children;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) return;
            state_->cancelled = true;
            for (auto& weak : state_->children)
                if (auto child = weak.lock()) children.push_back(std::move(child));
            state_->children.clear();
        }
        state_->changed.notify_all();
        for (auto& child : children) CancellationToken(child).cancel();
    }
    bool is_cancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }
    CancellationToken child() const {
        auto child = std::make_shared<State>();
        bool cancelled;
        {
            std::lock_guard lock(state_->mutex);
            cancelled = state_->cancelled;
            if (!cancelled) state_->children.push_back(child);
        }
        CancellationToken token(child);
        if (cancelled) token.cancel();
        return token;
    }
    // Waits at most `timeout`; answers whether the token is cancelled.
    bool wait_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
    }
    bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
        std::vector<std::weak_ptr<State>> children;
    };
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// ---- worker threads -----------------------------------------------------------

// Sleeps for `time` unless a stop is requested first; answers whether it was.
inline bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds time) {
    std::mutex mutex;
    std::condition_variable_any sleeper;
    std::unique_lock lock(mutex);
    sleeper.wait_for(lock, stop, time, [] { return false; });
    return stop.stop_requested();
}

// A thread that its owner asks to stop and joins, so that none runs on while
// the program ends. The function gets a std::stop_token and must return soon
// after a stop is requested.
class WorkerThread {
public:
    WorkerThread() = default;
    template <class F, class... Args>
    explicit WorkerThread(F&& f, Args&&... args) : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~WorkerThread() { stop_and_join(); }

    void stop_and_join() noexcept {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        // The owner can be released on the worker itself (it held the last
        // reference): the thread is ending anyway and cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        thread_.join();
    }
    bool running() const noexcept { return thread_.joinable(); }

private:
    std::jthread thread_;
};

}  // namespace vbd::cbfs_bridge
