/*
 * Runs an HTTPS server and an HTTP CONNECT proxy on loopback inside the test process, along with
 * the throwaway certificates that the server presents. TestCa generates a CA and a server
 * certificate as PEM text; HttpsServer accepts on one thread and gives each connection its own
 * thread, which parses requests, records them, asks the handler for a Reply and writes it out.
 * Results shared with the test thread are guarded by mutex_, and blocking loops poll stop_ in 50
 * ms steps so that the destructors can join. The TestCa must outlive the HttpsServer, whose
 * threads hold a reference to it.
 */
#include "loopback_servers.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace facility_test {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// ---- certificates -----------------------------------------------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. X509_add_ext stores its own copy, so ext is freed here; -1 appends it at the
// end.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer yields a self-signed CA certificate, in which case issuer_key must be the private
// half of key. Otherwise the result is a server certificate signed by issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until two days (172800 seconds) from now, so a small clock difference
    // does not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Must follow X509_set_pubkey, since "hash" digests the public key. The authority key
    // identifier below copies this value from the issuer, so the CA needs it too.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return cert;
}

// Collects what the callback writes into a memory BIO. The data pointer belongs to the BIO, so the
// bytes are copied into the string before the BIO is freed.
template <class Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// ---- HTTP over the TLS socket ---------------------------------------------------

bool read_until(QSslSocket& socket, QByteArray& buffer, const std::function<bool()>& enough) {
    // Checks for already decrypted bytes first, because waitForReadyRead reports only new data.
    // The 10 seconds apply to each wait, not to the whole read. Bytes beyond what enough() needs
    // stay in buffer for the caller's next step.
    while (!enough()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000)) return false;
        buffer += socket.readAll();
    }
    return true;
}

// A true result means the data was queued and the client is still connected, not that everything
// has been sent; serve drains the rest after the last write.
bool write_all(QSslSocket& socket, const char* data, qint64 size) {
    socket.write(data, size);
    // Holds at most about 1 MiB in the socket, so a client that stops reading stalls the server.
    while (socket.bytesToWrite() + socket.encryptedBytesToWrite() > (1 << 20))
        if (!socket.waitForBytesWritten(30000)) return false;
    return socket.state() == QAbstractSocket::ConnectedState;
}

// Collects raw descriptors instead of letting QTcpServer build sockets, so each QSslSocket can be
// created on the thread that uses it.
class Listener : public QTcpServer {
public:
    std::vector<qintptr> pending;

protected:
    void incomingConnection(qintptr descriptor) override { pending.push_back(descriptor); }
};

}  // namespace

// Issues the server certificate (serial 2) from a self-signed CA (serial 1). The CA's private key
// is dropped on return, so no further certificates can be issued; the server key is exported
// without encryption.
TestCa::TestCa() {
    Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key || !server_key) throw std::runtime_error("key generation failed");
    Cert ca = make_cert(ca_key.get(), "Loopback Test CA", nullptr, ca_key.get(), 1);
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    ca_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
    server_cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, server.get()); });
    server_key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

// The temporary stream is destroyed at the end of its statement, so the file is flushed and closed
// before the path is returned.
std::filesystem::path TestCa::write_ca(const std::filesystem::path& folder) const {
    const auto file = folder / "test-ca.pem";
    std::ofstream(file, std::ios::binary) << ca_pem;
    return file;
}

// serve stores header names in lower case, so only the argument needs converting.
bool ReceivedRequest::has(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower(name); });
}

// Returns the first match when a header is repeated. A missing header and an empty one both give
// an empty string; has() tells them apart.
std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == lower(name)) return v;
    return {};
}

// Blocks until run() has published the port, so url() is usable as soon as construction succeeds.
HttpsServer::HttpsServer(const TestCa& ca, Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this, &ca] { run(ca); });
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }))
        throw std::runtime_error("the test server did not start");
    // run() leaves the port at 0 when listening failed.
    if (port_ == 0) throw std::runtime_error("the test server cannot listen");
}

// run() joins the connection threads before it ends, so this can take as long as their current
// wait, for instance up to 10 seconds for an idle keep-alive connection that the client leaves
// open.
HttpsServer::~HttpsServer() {
    stop_ = true;
    thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy, so the caller can inspect it while connection threads keep appending.
std::vector<ReceivedRequest> HttpsServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts only clients that left while held by a silent or stalled reply, totalled over the
// server's lifetime. Returns false on timeout.
bool HttpsServer::wait_for_clients_gone(int count, int seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return clients_gone_ >= count; });
}

void HttpsServer::run(const TestCa& ca) {
    // Created here because a Qt object belongs to the thread that constructs it.
    Listener listener;
    const bool listening = listener.listen(QHostAddress::LocalHost, 0);
    {
        // Port and flag change under one lock, so the waiting constructor cannot see ready_
        // without the final port.
        std::lock_guard lock(mutex_);
        port_ = listening ? listener.serverPort() : 0;
        ready_ = true;
    }
    cv_.notify_all();
    if (!listening) return;
    while (!stop_) {
        listener.waitForNewConnection(50);
        // One wait may accept several connections, hence the inner loop.
        while (!listener.pending.empty()) {
            const qintptr descriptor = listener.pending.front();
            listener.pending.erase(listener.pending.begin());
            connections_.emplace_back([this, descriptor, &ca] { serve(descriptor, ca); });
        }
    }
    // Threads that finished earlier also stay in connections_ until they are joined here.
    for (auto& connection : connections_) connection.join();
}

// Handles one connection from handshake to close using Qt's blocking waitFor calls, so the thread
// needs no event loop. A failed handshake returns early and leaves nothing in received_.
void HttpsServer::serve(long long descriptor, const TestCa& ca) {
    QSslSocket socket;
    if (!socket.setSocketDescriptor(static_cast<qintptr>(descriptor))) return;
    QSslConfiguration config = socket.sslConfiguration();
    config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(ca.server_cert_pem)));
    config.setPrivateKey(QSslKey(QByteArray::fromStdString(ca.server_key_pem), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(config);
    socket.startServerEncryption();
    if (!socket.waitForEncrypted(10000)) return;
    // Reads and drops whatever comes until the client leaves.
    const auto hold_until_gone = [&](QSslSocket& held) {
        while (!stop_ && held.state() == QAbstractSocket::ConnectedState) {
            held.waitForReadyRead(50);
            held.readAll();
        }
        {
            std::lock_guard lock(mutex_);
            // The loop also ends when stop_ is set; a client still connected then is not counted
            // as gone.
            if (held.state() != QAbstractSocket::ConnectedState) ++clients_gone_;
        }
        cv_.notify_all();
    };

    QByteArray buffer;
    // Each pass serves one request on the same connection; reused is false only for the first.
    for (bool reused = false;; reused = true) {
        if (!read_until(socket, buffer, [&] { return buffer.contains("\r\n\r\n"); })) return;
        const qsizetype head_end = buffer.indexOf("\r\n\r\n");
        const QList<QByteArray> lines = buffer.left(head_end).split('\n');
        ReceivedRequest request;
        request.reused = reused;
        // "GET /a HTTP/1.1" gives method "GET" and target "/a". value() returns an empty array for
        // a missing part, so a malformed line does not read out of range.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0).toStdString();
        request.target = first.value(1).toStdString();
        std::size_t length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0) continue;
            request.headers.emplace_back(lower(line.left(colon).trimmed().toStdString()),
                                         line.mid(colon + 1).trimmed().toStdString());
            if (request.headers.back().first == "content-length") length = std::stoul(request.headers.back().second);
        }
        // Drops the head and its four-byte terminator; body bytes that arrived with it remain in
        // buffer.
        buffer.remove(0, head_end + 4);
        if (!read_until(socket, buffer, [&] { return static_cast<std::size_t>(buffer.size()) >= length; })) return;
        request.body = buffer.left(static_cast<qsizetype>(length)).toStdString();
        buffer.remove(0, static_cast<qsizetype>(length));
        {
            // Recorded before the handler runs, so requests that are dropped or never answered
            // still show up in received().
            std::lock_guard lock(mutex_);
            received_.push_back(request);
        }

        // Runs on the connection's thread without the lock, so handlers for different connections
        // can overlap.
        const Reply reply = handler_(request);
        if (reply.drop) break;
        if (reply.silent) return hold_until_gone(socket);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        // A declared length wins over the real size: a 10-byte body with declared_length 100
        // leaves the client waiting for 90 more bytes. A stalled reply uses declared_length even
        // when it is 0.
        const std::uint64_t length_out = reply.stall || reply.declared_length ? reply.declared_length
                                          : reply.generated                   ? reply.generated
                                                                              : reply.body.size();
        head += "Content-Length: " + std::to_string(length_out) + "\r\n";
        if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
        if (!reply.keep_alive) head += "Connection: close\r\n";
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
        head += "\r\n";
        if (!write_all(socket, head.data(), static_cast<qint64>(head.size()))) return;
        if (reply.chunked) {
            std::ostringstream framed;
            // A 26-byte body is framed as "1a", the data, then the final "0" chunk. An empty body
            // skips this step, because a zero-size chunk already marks the end.
            if (!reply.body.empty()) framed << std::hex << reply.body.size() << "\r\n" << reply.body << "\r\n";
            framed << "0\r\n\r\n";
            const std::string text = framed.str();
            if (!write_all(socket, text.data(), static_cast<qint64>(text.size()))) return;
        } else if (!write_all(socket, reply.body.data(), static_cast<qint64>(reply.body.size()))) {
            return;
        }
        // Sends large bodies without holding them in memory: 100000 bytes go out as slices of
        // 65536 and 34464. Each byte depends on its absolute offset, so the content does not
        // depend on the slice size.
        if (reply.generated) {
            std::vector<char> slice(64 * 1024);
            for (std::uint64_t sent = 0; sent < reply.generated;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), reply.generated - sent));
                for (std::size_t i = 0; i < n; ++i) slice[i] = static_cast<char>(pattern_byte(sent + i));
                if (!write_all(socket, slice.data(), static_cast<qint64>(n))) return;
                sent += n;
            }
        }
        // write_all may leave up to 1 MiB queued, so it is flushed before the connection is held,
        // closed or reused.
        while (socket.bytesToWrite() + socket.encryptedBytesToWrite() > 0)
            if (!socket.waitForBytesWritten(30000)) break;
        if (reply.stall) return hold_until_gone(socket);
        if (!reply.keep_alive) break;
    }
    socket.disconnectFromHost();
    // The disconnect may already be complete, in which case there is nothing to wait for.
    if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(5000);
}

// ---- CONNECT proxy ---------------------------------------------------------------

ConnectProxy::ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Input for bind; getsockname uses it as both input and output.
    socklen_t size = sizeof address;
    // The address still has port 0, so bind picks a free one and getsockname reads it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the test proxy cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

// Joins before closing, so run() never polls a closed descriptor.
ConnectProxy::~ConnectProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> ConnectProxy::request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Serves one client at a time: relay() returns before the next accept, and other clients wait in
// the listen backlog.
void ConnectProxy::run() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        relay(client);
        ::close(client);
    }
}

void ConnectProxy::relay(int client) {
    std::string head;
    // Reads single bytes so nothing past the blank line is consumed; tunnelled data that follows
    // stays in the socket for the relay loop.
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &byte, 1) == 1) head += byte;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        // Recorded before the target check, so refused requests are listed too.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"; only loopback targets are relayed.
    const auto space = line.find(' ');
    const auto colon = line.rfind(':');
    // rfind with position 0 tests for a prefix.
    if (line.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, refusal.data(), refusal.size());
        return;
    }
    const int port = std::stoi(line.substr(colon + 1, line.find(' ', space + 1) - colon - 1));
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    // When the target refuses, the client sees its connection close without an HTTP response.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(upstream);
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, established.data(), established.size());
    // The two entries let 1 - i name the opposite side in the loop below.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
        if (::poll(fds, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            // poll reports hang-ups and errors without being asked; the read then returns
            // remaining data, or 0 or -1 to end the tunnel.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // End of stream on either side closes both directions; there is no half-closed state.
            if (n <= 0) {
                closed = true;
                break;
            }
            const int to = fds[1 - i].fd;
            // write may accept only part of the data, so it continues from off until all n bytes
            // are passed on.
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(to, buffer + off, static_cast<std::size_t>(n - off));
                if (w <= 0) {
                    closed = true;
                    break;
                }
                off += w;
            }
        }
        if (closed) break;
    }
    ::close(upstream);
}

}  // namespace facility_test
