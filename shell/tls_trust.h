#pragma once
// An extra certificate authority the user trusts besides the system ones (for
// a private or test server). It is added to what is trusted; verification is
// never switched off.
//
// Every libcurl request of the process verifies against one trust store: the
// system's authorities plus the extra ones, parsed once and shared by every TLS
// context, so that no new connection reads the system's bundle again.

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace shell::tls_trust {

// The file named by VAULTBAYS_DRIVE_EXTRA_CA_FILE, when set.
std::optional<std::filesystem::path> extra_ca_file();

// Adds the PEM certificates of `file` to the default TLS configuration.
// Answers how many were added.
int trust_ca_file(const std::filesystem::path& file);

// True when `chain` (leaf first) verifies for `host` against the trusted CAs,
// the extra ones included.
bool chain_verifies(const QList<QSslCertificate>& chain, const QString& host);

// The authorities libcurl requests trust: libcurl's default bundle and its folder of
// hashed certificates (looked up lazily, as libcurl would), plus the certificates of
// an extra PEM file.
class TrustStore {
public:
    explicit TrustStore(void* store) : store_(store) {}
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    void* x509_store() const { return store_; }  // X509_STORE*

private:
    void* store_;
};

// The store for `extra` (none: the system's authorities alone), built on first use and
// then shared: each distinct extra file is read and parsed once per process. An extra
// file that cannot be read or holds no certificate is logged, and the system's
// authorities alone are trusted. None only when OpenSSL cannot make a store.
std::shared_ptr<const TrustStore> trust_store(const std::optional<std::filesystem::path>& extra);
// The store for the file named by VAULTBAYS_DRIVE_EXTRA_CA_FILE.
std::shared_ptr<const TrustStore> trust_store();
// How many stores this process has built (each parses the system's bundle).
std::uint64_t trust_store_builds();

// Makes the libcurl handle `easy` verify the server, and a TLS proxy, against `trust`
// alone: libcurl loads no certificate file of its own for a new connection. Peer and
// host verification are switched on. Answers a CURLcode.
int verify_with(void* easy, const std::shared_ptr<const TrustStore>& trust);

}  // namespace shell::tls_trust
