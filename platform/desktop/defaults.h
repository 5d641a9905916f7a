#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <memory>
#include <optional>

#include "platform/runtime/clock.h"

namespace tovani::platform {

// The application's user defaults: a typed key-value store kept as one JSON
// object in a file, rewritten atomically on every change, or, for counters that
// change every few seconds, once for all of them after a short delay (and at
// flush(), on quit and on destruction). Values keep their
// JSON type across runs (an integer stays an integer, a Boolean a Boolean; a
// double with an integral value reads back as that integer). Registered
// defaults answer for keys without a stored value and are never written.
//
// Every member is thread-safe except flush(), which belongs to the thread the
// store lives on; `changed` is emitted after the lock is released.
class Defaults final : public QObject {
    Q_OBJECT
public:
    // When a change reaches the file.
    enum class Write {
        // Before set() returns: a value the user chose.
        now,
        // Within kWriteDelay, on a thread of the store's own, in one write with
        // every change made meanwhile: counters, of which a crash may lose the
        // last kWriteDelay.
        soon,
    };
    static constexpr Millis kWriteDelay = std::chrono::seconds(10);

    // Uses the given file; a missing file is an empty store. A file that
    // cannot be read or is not a JSON object also gives an empty store (with a
    // warning); it is renamed to "<file>.corrupt" (or "<file>.corrupt.N" when
    // that name is taken) before the first write, and nothing is written
    // while that fails.
    explicit Defaults(const QString& filePath, QObject* parent = nullptr);
    // The delay of Write::soon runs on `clock`, which must outlive the store.
    Defaults(const QString& filePath, Clock& clock, QObject* parent = nullptr);
    // Writes what is still waiting.
    ~Defaults() override;

    // The application's own file in the per-user config folder.
    static QString standardFilePath();

    QString filePath() const;

    // Merges `values` into the registered defaults (a later registration of
    // a key wins).
    void registerDefaults(const QJsonObject& values);

    // Whether a value is stored under the key (registered defaults do not count).
    bool contains(const QString& key) const;

    // The stored value, else the registered default, else nothing.
    std::optional<QJsonValue> value(const QString& key) const;
    // The value when it is text.
    std::optional<QString> string(const QString& key) const;
    // The value as an integer: numbers by their value (truncated, saturated at
    // the 64-bit range), Booleans as 1/0, texts by their leading decimal
    // digits; 0 for anything else or nothing.
    qint64 integer(const QString& key) const;
    // The value when it is a number or Boolean, as a 64-bit integer like
    // `integer`; nothing for texts and other kinds.
    std::optional<qint64> number(const QString& key) const;
    // The value as a double: numbers, Booleans as 1/0, texts by their leading
    // decimal number; 0 for anything else or nothing.
    double real(const QString& key) const;
    // The value as a Boolean: numbers are true when not zero; texts "YES" and
    // "true" are true and "NO" and "false" false (any case), other texts by
    // their leading integer; false for anything else or nothing.
    bool boolean(const QString& key) const;
    // The value when it is a list whose elements are all texts.
    std::optional<QStringList> stringList(const QString& key) const;
    std::optional<QJsonArray> list(const QString& key) const;
    std::optional<QJsonObject> dictionary(const QString& key) const;

    // Stores a value and writes the file as `write` says. A null or undefined
    // value removes the key. A number that JSON cannot hold (NaN, infinity),
    // at any depth, is refused. False when the value was refused or a write
    // now failed (the value is still held and written with the next change).
    bool set(const QString& key, const QJsonValue& value, Write write = Write::now);
    bool set(const QString& key, const QStringList& value);
    // Removes the stored value and writes the file; true when nothing was
    // stored or the file was written.
    bool remove(const QString& key);

    // Writes the changes that wait for their delay, after a write in progress;
    // true when nothing waited or the file was written.
    bool flush();

signals:
    // The stored value of `key` changed (set to a different value, or removed).
    void changed(const QString& key);

private:
    void load();
    bool store(const QString& key, const std::optional<QJsonValue>& value, Write write);
    // Writes the latest values unless the file already has them.
    bool writeFile();
    bool setAsideCorrupt();
    void scheduleWrite();
    std::optional<QJsonValue> valueLocked(const QString& key) const;

    const QString filePath_;
    Clock& clock_;
    mutable QMutex mutex_;
    QJsonObject stored_;
    QJsonObject registered_;
    // Counts the changes; the file holds those up to writtenVersion_.
    quint64 version_ = 0;
    quint64 writtenVersion_ = 0;

    // Held through a whole file write, so writes never overtake each other.
    QMutex writeMutex_;
    // The file on disk could not be loaded and still has to be set aside.
    bool setAsidePending_ = false;

    // Owner thread only.
    std::unique_ptr<TimerHandle> writeTimer_;
    bool writeScheduled_ = false;
    QThreadPool writer_;
};

} // namespace tovani::platform
