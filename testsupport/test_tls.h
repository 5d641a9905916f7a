#pragma once

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace tovani::testing {

// The test-only certificate authority and server certificate of testsupport/certs.
inline QByteArray readTestCertificateFile(const QString& name) {
    QFile file(QStringLiteral(TOVANI_TEST_CERTS_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QSslCertificate testCertificateAuthority() {
    return QSslCertificate(readTestCertificateFile(QStringLiteral("test-ca.pem")));
}

// A server on loopback presenting the test certificate.
inline QSslConfiguration testServerTlsConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(
        QSslCertificate(readTestCertificateFile(QStringLiteral("test-server.pem"))));
    configuration.setPrivateKey(
        QSslKey(readTestCertificateFile(QStringLiteral("test-server.key")), QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// A client that trusts the test authority alone, with every certificate check in force.
inline QSslConfiguration testClientTlsConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({testCertificateAuthority()});
    return configuration;
}

} // namespace tovani::testing
