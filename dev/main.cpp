/*
 * Turns command-line options into a running local backend that serves until the process ends.
 * Option values are checked first, then the accounts are restored, then the port is opened, so a
 * failure at one step stops the run before the next. The probe routes, the account service and the
 * authorization server share one backend object, and all are attached to it before it listens. The
 * test ID token goes to both the service and the authorization server, so the token one hands out
 * is the one the other expects.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>
#include <QTextStream>

#include "dev/authorization_server.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "dev/probe_routes.h"
#include "platform/runtime/real_clock.h"

using tovani::dev::DevBackend;
using tovani::dev::LocalService;

// Returns 2 for a rejected option value, 1 when the state file, the port or the port file cannot
// be used, and otherwise the event loop's result.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovani-devbackend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tovani development backend: a local implementation of the backend API."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0 picks a free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption portFileOption(QStringLiteral("port-file"),
                                            QStringLiteral("Write the chosen port to this file."),
                                            QStringLiteral("PATH"));
    const QCommandLineOption emailCodeOption(
        QStringLiteral("email-code"),
        QStringLiteral("The code every e-mail sign-in expects (default: a new code each time, "
                       "shown here)."),
        QStringLiteral("CODE"));
    // The default is read from a default-constructed Options, so the help text and the service
    // cannot drift apart; the two numeric options below do the same.
    const QCommandLineOption idTokenOption(
        QStringLiteral("test-id-token"),
        QStringLiteral("The ID token Google and Apple sign-ins accept, alone or as TOKEN:E-MAIL."),
        QStringLiteral("TOKEN"), LocalService::Options().testIdToken);
    const QCommandLineOption pendingOption(
        QStringLiteral("pending-polls"),
        QStringLiteral("How many polls a new account answers 202 before it is ready."),
        QStringLiteral("N"), QString::number(LocalService::Options().pendingPolls));
    const QCommandLineOption limitOption(
        QStringLiteral("device-limit"), QStringLiteral("Devices an account may use."),
        QStringLiteral("N"), QString::number(LocalService::Options().deviceLimit));
    const QCommandLineOption stateFileOption(
        QStringLiteral("state-file"),
        QStringLiteral("Keep accounts, devices and sessions in this file across runs."),
        QStringLiteral("PATH"));
    const QCommandLineOption simulatedExitOption(
        QStringLiteral("simulated-exit-file"),
        QStringLiteral("While a simulated tunnel keeps this file, geolocation answers its exit "
                       "(the tunnel provider writes it, named by TOVANI_SIMULATED_EXIT_FILE)."),
        QStringLiteral("PATH"));
    parser.addOptions({portOption, portFileOption, emailCodeOption, idTokenOption, pendingOption,
                       limitOption, stateFileOption, simulatedExitOption});
    // On --help or an unknown option this call ends the process itself, so the code below sees
    // only parsed options.
    parser.process(app);

    QTextStream err(stderr);
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // The upper bound keeps the later cast to quint16 lossless: 70000 would otherwise wrap to
    // 4464.
    if (!portOk || port > 65535) {
        err << "Invalid --port: " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    LocalService::Options options;
    options.fixedEmailCode = parser.value(emailCodeOption);
    options.testIdToken = parser.value(idTokenOption);
    bool pendingOk = false;
    bool limitOk = false;
    options.pendingPolls = parser.value(pendingOption).toInt(&pendingOk);
    options.deviceLimit = parser.value(limitOption).toLongLong(&limitOk);
    // Zero polls is allowed and a device limit of zero is not. The token check catches an
    // explicitly empty value, since leaving the option out yields the default.
    if (!pendingOk || options.pendingPolls < 0 || !limitOk || options.deviceLimit < 1 ||
        options.testIdToken.isEmpty()) {
        err << "Invalid --pending-polls, --device-limit or --test-id-token" << Qt::endl;
        return 2;
    }
    options.console = [](const QString& line) {
        QTextStream(stdout) << line << Qt::endl;
    };
    options.stateFile = parser.value(stateFileOption);
    options.simulatedExitFile = parser.value(simulatedExitOption);

    // Declared before the service and the authorization server, which both refer to it: locals are
    // destroyed in reverse order, so the backend goes last.
    DevBackend backend;
    tovani::dev::addProbeRoutes(backend);
    LocalService service(backend, tovani::platform::RealClock::shared(), options);
    // Stopping here matters because the service replaces the state file whole after a change;
    // starting with empty accounts would overwrite the one that could not be read.
    if (const auto problem = service.restore()) {
        err << "Cannot use the state file " << options.stateFile << ": " << *problem
            << " (move it away to start afresh)" << Qt::endl;
        return 1;
    }
    // Google sign-in's authorization and token endpoints, handing out the test ID token.
    tovani::dev::AuthorizationServer authorization(backend, options.testIdToken);
    if (!backend.listen(static_cast<quint16>(port))) {
        err << "Cannot listen on 127.0.0.1:" << port << Qt::endl;
        return 1;
    }

    // Written only after listening, because with --port 0 the number is not known earlier.
    // QSaveFile moves the finished file into place on commit, so a script waiting for it never
    // reads half a number.
    if (parser.isSet(portFileOption)) {
        QSaveFile file(parser.value(portFileOption));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::number(backend.port()) + '\n') < 0 || !file.commit()) {
            err << "Cannot write the port file " << parser.value(portFileOption) << Qt::endl;
            return 1;
        }
    }

    QTextStream(stdout) << "Tovani development backend listening on "
                        << backend.baseUrl().toString() << Qt::endl;
    return app.exec();
}
