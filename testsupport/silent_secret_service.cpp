// Owns the secret service's name on the session bus and never answers: every
// call stays pending until its caller gives up or this process ends, like a
// secret service that hangs. Prints "ready" once it owns the name. The line
// "answer" on its input ends the silence: every pending call and every later
// one gets an error reply, like a service that came back.
//
// "--answer-set-up proxy" answers the properties a client loads when it
// connects; "--answer-set-up session" opens a plain session as well. Such a
// service falls silent at the first call after that, so that the client's own
// D-Bus time-out is what gives up.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QList>
#include <QSocketNotifier>
#include <QVariantMap>

#include <cstdio>
#include <unistd.h>

namespace {

enum class SetUp { none, proxy, session };

class SilentObject final : public QDBusVirtualObject {
public:
    explicit SilentObject(SetUp setUp) : setUp_(setUp) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        message.setDelayedReply(true);
        if (answerSetUp(message)) {
            return true;
        }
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
    bool answerSetUp(const QDBusMessage& message) const {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (setUp_ >= SetUp::proxy && message.member() == QLatin1String("GetAll")) {
            return bus.send(message.createReply(QVariant::fromValue(QVariantMap())));
        }
        if (setUp_ >= SetUp::session && message.member() == QLatin1String("OpenSession")) {
            // Only the plain session: the client falls back to it.
            if (message.arguments().value(0).toString() != QLatin1String("plain")) {
                return bus.send(message.createErrorReply(QDBusError::NotSupported,
                                                         QStringLiteral("plain sessions only")));
            }
            return bus.send(message.createReply(
                {QVariant::fromValue(QDBusVariant(QString())),
                 QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/session/1"))}));
        }
        return false;
    }

    static void answer(const QDBusMessage& message) {
        QDBusConnection::sessionBus().send(message.createErrorReply(
            QDBusError::NotSupported, QStringLiteral("this stand-in keeps no secrets")));
    }

    const SetUp setUp_;
    bool answering_ = false;
    QList<QDBusMessage> pending_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const auto setUpArgument = arguments.indexOf(QStringLiteral("--answer-set-up"));
    const QString setUpName = setUpArgument > 0 ? arguments.value(setUpArgument + 1) : QString();
    SetUp setUp = SetUp::none;
    if (setUpName == QLatin1String("proxy")) {
        setUp = SetUp::proxy;
    } else if (setUpName == QLatin1String("session")) {
        setUp = SetUp::session;
    } else if (setUpArgument > 0) {
        std::fputs("--answer-set-up takes proxy or session\n", stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    SilentObject silent(setUp);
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
