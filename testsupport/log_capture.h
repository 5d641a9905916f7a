#pragma once

#include <QByteArray>
#include <QMessageLogContext>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QUrl>

namespace tovani::testing {

// Every message of every category, as the handler received it; install
// `handler` with qInstallMessageHandler for the stretch under test.
class LogCapture {
public:
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
        const QMutexLocker lock(&mutex_);
        lines_.append(QStringLiteral("%1: %2").arg(QString::fromUtf8(context.category), message));
    }

    static void clear() {
        const QMutexLocker lock(&mutex_);
        lines_.clear();
    }

    static QStringList lines() {
        const QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    static inline QMutex mutex_;
    static inline QStringList lines_;
};

// The forms a secret may take on its way into a log line.
inline QStringList secretForms(const QString& secret) {
    const QByteArray utf8 = secret.toUtf8();
    return {secret, QString::fromLatin1(QUrl::toPercentEncoding(secret)),
            QString::fromLatin1(utf8.toBase64()),
            QString::fromLatin1(utf8.toBase64(QByteArray::Base64UrlEncoding))};
}

} // namespace tovani::testing
