#include "shell/tls_trust.h"

#include "shell/log.h"

#include <QSslConfiguration>
#include <QSslError>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace shell::tls_trust {
namespace {

constexpr std::string_view kTarget = "vaultbays_drive_lib::shell::http";

std::atomic<std::uint64_t> g_builds{0};

// Adds the certificates of a PEM file; answers how many.
int add_pem_file(X509_STORE* store, const std::filesystem::path& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio == nullptr) return 0;
    int added = 0;
    if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (X509* cert = sk_X509_INFO_value(infos, i)->x509; cert && X509_STORE_add_cert(store, cert) == 1) ++added;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    BIO_free(bio);
    return added;
}

X509_STORE* build(const std::optional<std::filesystem::path>& extra) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    ++g_builds;
    const auto* info = curl_version_info(CURLVERSION_NOW);
    const std::filesystem::path system_bundle =
        info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    const int system = add_pem_file(store, system_bundle);
    if (info && info->capath) X509_STORE_load_path(store, info->capath);
    if (extra) {
        if (add_pem_file(store, *extra) == 0)
            VBD_ERROR(kTarget, "The extra certificate authority file {} cannot be read or holds no certificate; only "
                               "the system's authorities are trusted",
                      extra->string());
        else
            VBD_INFO(kTarget, "Trusting the extra certificate authority file {} besides the system's", extra->string());
    }
    if (system == 0 && !(info && info->capath))
        VBD_WARN(kTarget, "No system certificate bundle found; only an extra authority is trusted");
    // The flag libcurl sets on the store it builds itself: as strict as its own, not more.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
    // The shared store replaces the context's own (up-referenced); verification stays on.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

std::optional<std::filesystem::path> extra_ca_file() {
    const char* value = std::getenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

int trust_ca_file(const std::filesystem::path& file) {
    const auto certificates = QSslCertificate::fromPath(QString::fromStdString(file.string()), QSsl::Pem);
    if (certificates.isEmpty()) return 0;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return static_cast<int>(certificates.size());
}

bool chain_verifies(const QList<QSslCertificate>& chain, const QString& host) {
    if (chain.isEmpty()) return false;
    return QSslCertificate::verify(chain, host).isEmpty();
}

TrustStore::~TrustStore() {
    if (store_) X509_STORE_free(static_cast<X509_STORE*>(store_));
}

std::shared_ptr<const TrustStore> trust_store(const std::optional<std::filesystem::path>& extra) {
    static std::mutex mutex;
    // Kept to the end of the process (never destroyed): a transfer thread may still
    // set up a connection while static objects go.
    static auto* stores = new std::map<std::optional<std::filesystem::path>, std::shared_ptr<const TrustStore>>();
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[extra];
    if (!slot) {
        X509_STORE* store = build(extra);
        if (store == nullptr) {
            stores->erase(extra);
            return nullptr;
        }
        slot = std::make_shared<const TrustStore>(store);
    }
    return slot;
}

std::shared_ptr<const TrustStore> trust_store() { return trust_store(extra_ca_file()); }

std::uint64_t trust_store_builds() { return g_builds.load(); }

int verify_with(void* handle, const std::shared_ptr<const TrustStore>& trust) {
    CURL* easy = static_cast<CURL*>(handle);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Without a store libcurl's own defaults stay: still verified, only slower.
    if (!trust || !trust->x509_store()) return rc;
    // libcurl would otherwise read its default bundle into every new TLS context (its own
    // cache does not apply with a CA folder set, as on Debian).
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // Called for the proxy's TLS context too.
    set(CURLOPT_SSL_CTX_FUNCTION, &install_store);
    set(CURLOPT_SSL_CTX_DATA, trust->x509_store());
    return rc;
}

}  // namespace shell::tls_trust
