#pragma once
// An extra certificate authority the user trusts besides the system ones (for
// a private or test server). It is added to what is trusted; verification is
// never switched off.

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <filesystem>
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

}  // namespace shell::tls_trust
