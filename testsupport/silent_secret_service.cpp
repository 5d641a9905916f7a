// Owns the secret service's name on the session bus and never answers: every
// call stays pending until its caller gives up or this process ends, like a
// secret service that hangs. Prints "ready" once it owns the name. The line
// "answer" on its input ends the silence: every pending call and every later
// one gets an error reply, like a service that came back.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

class SilentObject final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        message.setDelayedReply(true);
        if (answering_) {
            answer(message);
        } else {
            pending_.append(message);
        }
        return true;
    }

    void startAnswering() {
        answering_ = true;
        for (const QDBusMessage& message : std::exchange(pending_, {})) {
            answer(message);
        }
    }

private:
    static void answer(const QDBusMessage& message) {
        QDBusConnection::sessionBus().send(message.createErrorReply(
            QDBusError::NotSupported, QStringLiteral("this stand-in keeps no secrets")));
    }

    bool answering_ = false;
    QList<QDBusMessage> pending_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SilentObject silent;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fputs("cannot own org.freedesktop.secrets\n", stderr);
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const auto length = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (length <= 0) {
            input.setEnabled(false);
        } else if (QByteArray(line, length).trimmed() == "answer") {
            silent.startAnswering();
        }
    });
    std::puts("ready");
    std::fflush(stdout);
    return application.exec();
}
