#include "sentry/fake_ingest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace sentry_test {
namespace {

constexpr int kIoTimeoutMs = 3000;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool read_more(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<ReceivedEnvelope> parse_envelope(std::string_view body) {
    ReceivedEnvelope envelope;
    auto line_end = body.find('\n');
    envelope.header = nlohmann::json::parse(body.substr(0, line_end), nullptr, false);
    if (envelope.header.is_discarded() || line_end == std::string_view::npos) return std::nullopt;
    body.remove_prefix(line_end + 1);
    while (!body.empty()) {
        line_end = body.find('\n');
        if (line_end == std::string_view::npos) return std::nullopt;
        ReceivedItem item;
        item.header = nlohmann::json::parse(body.substr(0, line_end), nullptr, false);
        if (item.header.is_discarded()) return std::nullopt;
        body.remove_prefix(line_end + 1);
        std::string_view payload;
        if (item.header.contains("length")) {
            const auto length = item.header["length"].get<std::size_t>();
            if (length > body.size()) return std::nullopt;
            payload = body.substr(0, length);
            body.remove_prefix(length);
            if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
        } else {
            line_end = body.find('\n');
            payload = body.substr(0, line_end);
            body.remove_prefix(line_end == std::string_view::npos ? body.size() : line_end + 1);
        }
        item.type = item.header.value("type", "");
        item.payload = nlohmann::json::parse(payload, nullptr, false);
        if (item.payload.is_discarded()) return std::nullopt;
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

FakeIngest::FakeIngest() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake ingest: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
}

FakeIngest::~FakeIngest() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    [[maybe_unused]] auto ignored = ::write(wake_pipe_[1], "x", 1);
    server_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string FakeIngest::dsn() const {
    return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(port_) + "/" + kProjectId;
}

void FakeIngest::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void FakeIngest::handle(int fd) {
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;

    ReceivedEnvelope request;
    const std::string head = buffer.substr(0, head_end);
    std::size_t line_start = head.find("\r\n");
    const std::string request_line = head.substr(0, line_start);
    const auto first_space = request_line.find(' ');
    request.target = request_line.substr(first_space + 1, request_line.rfind(' ') - first_space - 1);
    while (line_start != std::string::npos && line_start < head.size()) {
        const std::size_t next = head.find("\r\n", line_start + 2);
        const std::string line = head.substr(line_start + 2, next == std::string::npos ? std::string::npos : next - line_start - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        line_start = next;
    }
    if (lower(request.headers["expect"]) == "100-continue") write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::size_t length = std::strtoul(request.headers["content-length"].c_str(), nullptr, 10);
    std::string body = buffer.substr(head_end + 4);
    while (body.size() < length)
        if (!read_more(fd, body)) return;

    int status;
    std::string extra;
    {
        std::unique_lock lock(mutex_);
        if (auto parsed = parse_envelope(body.substr(0, length))) {
            request.header = std::move(parsed->header);
            request.items = std::move(parsed->items);
        }
        received_.push_back(std::move(request));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_ || stopping_; });
        status = status_;
        extra = extra_headers_;
    }
    write_all(fd, "HTTP/1.1 " + std::to_string(status) + " Fake\r\nContent-Length: 2\r\nConnection: close\r\n" + extra +
                      "\r\n{}");
}

std::vector<ReceivedEnvelope> FakeIngest::envelopes() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<nlohmann::json> FakeIngest::payloads(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& envelope : envelopes())
        for (const auto& item : envelope.items)
            if (item.type == type) out.push_back(item.payload);
    return out;
}

bool FakeIngest::wait_for_envelopes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void FakeIngest::hold_responses() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void FakeIngest::release_responses() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    changed_.notify_all();
}

void FakeIngest::respond_with(int status, std::string extra_headers) {
    std::lock_guard lock(mutex_);
    status_ = status;
    extra_headers_ = std::move(extra_headers);
}

NoProxyEnvironment::NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name)) saved_[name] = value;
        ::unsetenv(name);
    }
}

NoProxyEnvironment::~NoProxyEnvironment() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace sentry_test
