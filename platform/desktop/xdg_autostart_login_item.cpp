/*
 * Makes a program start at login by writing, reading and deleting one desktop-entry file. Nothing
 * about the entry is cached: each question reads the file again, so changes made by other programs
 * count at once and the methods need no order of calls. Registering encodes the command with the
 * same quoting that the later executable check compares against, so the two must change together.
 * Failures come back as text, and nullopt means success.
 */
#include "platform/desktop/xdg_autostart_login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tovani::platform {

namespace {

// One argument of an Exec line: always quoted, with the characters the
// desktop-entry format reserves escaped, then the format's string escapes.
QString execArgument(const QString& argument) {
    QString quoted;
    for (const auto c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Must come last, so that it also doubles the backslashes added above: a$b becomes "a\$b" and
    // then "a\\$b", and a single backslash ends up as four.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

QString execCommand(const QStringList& command) {
    QStringList quoted;
    for (const auto& part : command) {
        quoted.append(execArgument(part));
    }
    return quoted.join(QLatin1Char(' '));
}

bool switchedOff(const QString& key, const QString& value) {
    return (key == QStringLiteral("Hidden") && value == QStringLiteral("true")) ||
           (key == QStringLiteral("X-GNOME-Autostart-enabled") && value == QStringLiteral("false"));
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem() : XdgAutostartLoginItem(Options{}) {}

XdgAutostartLoginItem::XdgAutostartLoginItem(Options options) : options_(std::move(options)) {
    // An empty option means its default, resolved once here. The program's path comes from the
    // running application, so the QCoreApplication must exist by then.
    if (options_.configFolder.isEmpty()) {
        options_.configFolder =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    }
    if (options_.executable.isEmpty()) {
        options_.executable = QCoreApplication::applicationFilePath();
    }
}

QString XdgAutostartLoginItem::entryPath() const {
    return QDir(options_.configFolder)
        .filePath(QStringLiteral("autostart/%1.desktop").arg(options_.entryName));
}

std::optional<QStringList> XdgAutostartLoginItem::entryLines() const {
    QFile entry(entryPath());
    if (!entry.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    return QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
}

LoginItem::Status XdgAutostartLoginItem::status() const {
    // Checked before the entry, so a missing program gives notFound even while an entry for it
    // exists.
    if (!QFileInfo(options_.executable).isExecutable()) {
        return Status::notFound;
    }
    const auto lines = entryLines();
    if (!lines) {
        return Status::notRegistered;
    }
    for (const auto& line : *lines) {
        const auto separator = line.indexOf(QLatin1Char('='));
        // Above zero, not just found: a line without '=' or with nothing before it has no key.
        if (separator > 0 &&
            switchedOff(line.left(separator).trimmed(), line.mid(separator + 1).trimmed())) {
            return Status::notRegistered;
        }
    }
    return Status::enabled;
}

std::optional<QString> XdgAutostartLoginItem::registerItem() {
    QStringList command{options_.executable};
    command += options_.arguments;
    for (const auto& part : command) {
        // A line break would end the Exec line and let the rest be read as further keys, so it is
        // refused before the disk is touched.
        if (part.contains(QLatin1Char('\n')) || part.contains(QLatin1Char('\r'))) {
            return QStringLiteral("the command cannot be written to an autostart entry");
        }
    }
    const auto path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QStringLiteral("cannot create the folder %1").arg(QFileInfo(path).absolutePath());
    }
    // Writes to a temporary file that replaces the entry on commit, so a failure leaves the old
    // entry whole. Success drops every old line, a Hidden=true included.
    QSaveFile entry(path);
    if (!entry.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return entry.errorString();
    }
    QString name = options_.displayName;
    name.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Both values go in with one arg call, so a "%2" inside the name is not taken for a
    // placeholder.
    const auto text = QStringLiteral("[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=%1\n"
                                     "Exec=%2\n"
                                     "X-GNOME-Autostart-enabled=true\n")
                          .arg(name, execCommand(command));
    entry.write(text.toUtf8());
    // Also fails when the write before it did, which is why that result is not tested.
    if (!entry.commit()) {
        return entry.errorString();
    }
    return std::nullopt;
}

bool XdgAutostartLoginItem::startsExecutable() const {
    const auto program = execArgument(options_.executable);
    for (const auto& line : entryLines().value_or(QStringList())) {
        if (line.startsWith(QStringLiteral("Exec="))) {
            // Compares the encoded text after the five characters of "Exec=". The first such line
            // decides; arguments may differ, but a path written without quotes does not match.
            const auto command = line.mid(5);
            return command == program || command.startsWith(program + QLatin1Char(' '));
        }
    }
    return false;
}

std::optional<QString> XdgAutostartLoginItem::unregisterItem() {
    QFile entry(entryPath());
    if (entry.exists() && !entry.remove()) {
        return entry.errorString();
    }
    return std::nullopt;
}

} // namespace tovani::platform
