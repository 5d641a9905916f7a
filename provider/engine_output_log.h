#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tovani::provider {

// The engine's own output, written line by line into the provider's log:
// each line cut short, at most a fixed number of lines per run, and every
// secret of the configuration (user id, keys, server names, the health
// inbound's login) and anything
// shaped like a user id replaced, since engines may quote their configuration.
class EngineOutputLog {
public:
    static constexpr int maxLines = 200;
    static constexpr int maxLineLength = 300;

    // Starts a run of the engine on `config`.
    void begin(const QString& config);
    // Takes more output; writes each completed line.
    void append(const QByteArray& output);
    // Writes what is left of an unfinished line.
    void finish();

    // The line as it is logged (redacted and cut short).
    QString clean(const QString& line) const;
    // The last line that was logged, for a failure report.
    QString lastLine() const { return lastLine_; }

private:
    void write(const QByteArray& line);

    QStringList secrets_;
    QByteArray pending_;
    QString lastLine_;
    int lines_ = 0;
};

} // namespace tovani::provider
