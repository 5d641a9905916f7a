#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tovani::app {

// One running app per user. The first process listens on a local socket in
// the user's private runtime folder; a later one hands it "activate" and the
// URLs it was started with, as the texts they are, and then exits. Only
// connections from this user are heard; lines that are not understood are
// ignored. Main thread only.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role {
        // This process is the running instance and now listens.
        primary,
        // A running instance took the message; this process should exit.
        forwarded,
        // Neither: no private folder or no socket; run without the guard.
        alone,
    };

    // `folder`: where the socket lives; made private (0700) when missing.
    explicit SingleInstance(QString folder = defaultFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder's "tovani" folder.
    static QString defaultFolder();
    QString socketPath() const;

    // Forwards to a running instance, or becomes it. Waits briefly (a second
    // at most) for a running instance to answer.
    Role claim(const QStringList& urls);

    // Longest message a peer may send.
    static constexpr qint64 maxMessageSize = 64 * 1024;

signals:
    // A later launch asked for the app's window.
    void activateRequested();
    // A later launch was started with this URL text.
    void urlReceived(const QString& text);

private:
    bool forward(const QStringList& urls);
    bool listen();
    void accept();

    const QString folder_;
    QLocalServer server_;
};

} // namespace tovani::app
