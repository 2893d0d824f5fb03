#include "shell/tls_trust.h"

#include <QSslConfiguration>
#include <QSslError>

#include <cstdlib>

namespace shell::tls_trust {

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

}  // namespace shell::tls_trust
