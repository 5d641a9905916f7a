/*
 * Keeps settings as a JSON object in memory and brings them to a file, with registered fallbacks
 * beside them. Typed getters take a copy through value() and convert it without the lock. Changes
 * go through store(), which raises version_ and has writeFile() run at once or, after a delay, on
 * a one-thread pool. writeFile() compares version_ with writtenVersion_ to see whether the file is
 * behind. Where both locks are needed, writeMutex_ comes before mutex_, and mutex_ is not held
 * during disk work.
 */
#include "platform/desktop/defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "platform/runtime/real_clock.h"

namespace tovani::platform {

namespace {

Q_LOGGING_CATEGORY(defaultsLog, "tovani.defaults")

constexpr auto kFileName = "defaults.json";
constexpr auto kCorruptSuffix = ".corrupt";
// How many numbered names a set-aside file may try before giving up.
constexpr int kMaxCorruptCopies = 1000;

constexpr qint64 kMaxInteger = std::numeric_limits<qint64>::max();
constexpr qint64 kMinInteger = std::numeric_limits<qint64>::min();

// 2^63: the first double above the 64-bit range; -2^63 is still inside it.
constexpr double kTwoTo63 = 9223372036854775808.0;

// NaN becomes 0 and values past the range become its nearest end, because the cast is undefined
// for them. Fractions are cut towards zero.
qint64 saturatedInteger(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= kTwoTo63) {
        return kMaxInteger;
    }
    if (value < -kTwoTo63) {
        return kMinInteger;
    }
    return static_cast<qint64>(value);
}

// QJsonValue keeps integers apart from doubles; its variant tells which.
std::optional<qint64> numberAsInteger(const QJsonValue& value) {
    if (value.isBool()) {
        return value.toBool() ? 1 : 0;
    }
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong) {
        return variant.toLongLong();
    }
    return saturatedInteger(value.toDouble());
}

qsizetype skipLeadingSpace(const QString& text) {
    qsizetype index = 0;
    while (index < text.size() && text.at(index).isSpace()) {
        ++index;
    }
    return index;
}

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Leading white space, an optional sign and decimal digits, saturated at the
// 64-bit range; 0 when no digit follows.
qint64 leadingInteger(const QString& text) {
    qsizetype index = skipLeadingSpace(text);
    bool negative = false;
    if (index < text.size() && (text.at(index) == u'+' || text.at(index) == u'-')) {
        negative = text.at(index) == u'-';
        ++index;
    }
    qint64 result = 0;
    for (; index < text.size() && isAsciiDigit(text.at(index)); ++index) {
        const int digit = text.at(index).unicode() - u'0';
        if (negative) {
            // Negative numbers are built downwards, as the lowest value has no positive
            // counterpart. The test precedes the multiplication because signed overflow is
            // undefined: at -922337203685477580 a digit 8 still fits and gives the minimum, while
            // a 9 moves the limit to -922337203685477579 and saturates.
            if (result < (kMinInteger + digit) / 10) {
                return kMinInteger;
            }
            result = result * 10 - digit;
        } else {
            if (result > (kMaxInteger - digit) / 10) {
                return kMaxInteger;
            }
            result = result * 10 + digit;
        }
    }
    return result;
}

// Created once and kept, so that the decimal point is a dot whatever locale the process runs in.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// The longest leading decimal number (sign, digits, fraction, exponent) after
// white space; infinite on overflow, 0 when there is none.
double leadingReal(const QString& text) {
    const qsizetype start = skipLeadingSpace(text);
    qsizetype index = start;
    const auto digitsFrom = [&text](qsizetype at) {
        qsizetype end = at;
        while (end < text.size() && isAsciiDigit(text.at(end))) {
            ++end;
        }
        return end;
    };
    if (index < text.size() && (text.at(index) == u'+' || text.at(index) == u'-')) {
        ++index;
    }
    const qsizetype integerEnd = digitsFrom(index);
    qsizetype end = integerEnd;
    bool hasDigits = integerEnd > index;
    if (end < text.size() && text.at(end) == u'.') {
        const qsizetype fractionEnd = digitsFrom(end + 1);
        // A dot needs a digit on at least one side: "5." and ".5" are numbers, a lone "." is not.
        if (hasDigits || fractionEnd > end + 1) {
            hasDigits = true;
            end = fractionEnd;
        }
    }
    if (!hasDigits) {
        return 0;
    }
    if (end < text.size() && (text.at(end) == u'e' || text.at(end) == u'E')) {
        qsizetype exponent = end + 1;
        if (exponent < text.size() && (text.at(exponent) == u'+' || text.at(exponent) == u'-')) {
            ++exponent;
        }
        const qsizetype exponentEnd = digitsFrom(exponent);
        // An exponent without digits is left out, so "2e+" reads as 2 and "2e3x" as 2000.
        if (exponentEnd > exponent) {
            end = exponentEnd;
        }
    }
    // Only the scanned part is passed on, since strtod_l would also accept forms such as "inf" or
    // "0x10". It is all ASCII, so Latin-1 loses nothing.
    const QByteArray number = text.mid(start, end - start).toLatin1();
    return strtod_l(number.constData(), nullptr, cLocale());
}

// Walks arrays and objects recursively; one NaN or infinity fails the whole value. Empty
// containers and other kinds pass.
bool holdsOnlyFiniteNumbers(const QJsonValue& value) {
    if (value.isDouble()) {
        return std::isfinite(value.toDouble());
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue& element) {
            return holdsOnlyFiniteNumbers(element);
        });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(),
                           [](const QJsonValue& member) { return holdsOnlyFiniteNumbers(member); });
    }
    return true;
}

} // namespace

Defaults::Defaults(const QString& filePath, QObject* parent)
    : Defaults(filePath, RealClock::shared(), parent) {}

Defaults::Defaults(const QString& filePath, Clock& clock, QObject* parent)
    : QObject(parent), filePath_(filePath), clock_(clock) {
    writer_.setMaxThreadCount(1);
    load();
    if (auto* application = QCoreApplication::instance()) {
        // With `this` as context the connection ends with the store, and the flush runs on the
        // store's thread, as flush() requires.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { flush(); });
    }
}

Defaults::~Defaults() {
    // Also waits for a delayed write in progress, which uses this object's members on the pool's
    // thread.
    flush();
}

QString Defaults::standardFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + u'/' +
           QLatin1String(kFileName);
}

QString Defaults::filePath() const {
    return filePath_;
}

// Takes no lock, as only the constructor calls it. A file that fails to open or parse leaves both
// versions equal, so it stays untouched until a change needs a write.
void Defaults::load() {
    QFile file(filePath_);
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(defaultsLog) << "cannot read" << filePath_ << file.errorString()
                               << "- starting empty";
        setAsidePending_ = true;
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(defaultsLog).noquote()
            << filePath_ << "does not hold a JSON object:"
            << (error.error != QJsonParseError::NoError ? error.errorString()
                                                        : QStringLiteral("another JSON value"))
            << "- starting empty";
        setAsidePending_ = true;
        return;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Nulls are skipped here and turned into removals by set(), so stored_ has none at its top
        // level; valueLocked() relies on that.
        if (!it.value().isNull()) {
            stored_.insert(it.key(), it.value());
        }
    }
}

void Defaults::registerDefaults(const QJsonObject& values) {
    QMutexLocker locker(&mutex_);
    for (auto it = values.begin(); it != values.end(); ++it) {
        registered_.insert(it.key(), it.value());
    }
}

bool Defaults::contains(const QString& key) const {
    QMutexLocker locker(&mutex_);
    return stored_.contains(key);
}

// The caller must hold mutex_. Registered values are tested for null because registerDefaults()
// does not filter them.
std::optional<QJsonValue> Defaults::valueLocked(const QString& key) const {
    if (auto found = stored_.constFind(key); found != stored_.constEnd()) {
        return *found;
    }
    if (auto found = registered_.constFind(key);
        found != registered_.constEnd() && !found->isNull() && !found->isUndefined()) {
        return *found;
    }
    return std::nullopt;
}

std::optional<QJsonValue> Defaults::value(const QString& key) const {
    QMutexLocker locker(&mutex_);
    return valueLocked(key);
}

std::optional<QString> Defaults::string(const QString& key) const {
    const auto found = value(key);
    if (!found || !found->isString()) {
        return std::nullopt;
    }
    return found->toString();
}

qint64 Defaults::integer(const QString& key) const {
    const auto found = value(key);
    if (!found) {
        return 0;
    }
    if (found->isString()) {
        // Reading stops at the first character that is no digit: " 42px" gives 42 and "3.9" gives
        // 3.
        return leadingInteger(found->toString());
    }
    return numberAsInteger(*found).value_or(0);
}

std::optional<qint64> Defaults::number(const QString& key) const {
    const auto found = value(key);
    return found ? numberAsInteger(*found) : std::nullopt;
}

double Defaults::real(const QString& key) const {
    const auto found = value(key);
    if (!found) {
        return 0;
    }
    if (found->isBool()) {
        return found->toBool() ? 1 : 0;
    }
    if (found->isDouble()) {
        return found->toDouble();
    }
    if (found->isString()) {
        return leadingReal(found->toString());
    }
    return 0;
}

bool Defaults::boolean(const QString& key) const {
    const auto found = value(key);
    if (!found) {
        return false;
    }
    if (found->isBool()) {
        return found->toBool();
    }
    if (found->isDouble()) {
        return found->toDouble() != 0;
    }
    if (found->isString()) {
        const QString text = found->toString();
        if (text.compare(u"YES", Qt::CaseInsensitive) == 0 ||
            text.compare(u"true", Qt::CaseInsensitive) == 0) {
            return true;
        }
        if (text.compare(u"NO", Qt::CaseInsensitive) == 0 ||
            text.compare(u"false", Qt::CaseInsensitive) == 0) {
            return false;
        }
        // Only leading whole digits count, so "12 items" is true while "0.4" and "on" are false.
        return leadingInteger(text) != 0;
    }
    return false;
}

std::optional<QStringList> Defaults::stringList(const QString& key) const {
    const auto found = value(key);
    if (!found || !found->isArray()) {
        return std::nullopt;
    }
    QStringList result;
    for (const QJsonValue& element : found->toArray()) {
        // One element of another kind voids the whole list, while an empty array gives an empty
        // list, not nothing.
        if (!element.isString()) {
            return std::nullopt;
        }
        result.append(element.toString());
    }
    return result;
}

std::optional<QJsonArray> Defaults::list(const QString& key) const {
    const auto found = value(key);
    if (!found || !found->isArray()) {
        return std::nullopt;
    }
    return found->toArray();
}

std::optional<QJsonObject> Defaults::dictionary(const QString& key) const {
    const auto found = value(key);
    if (!found || !found->isObject()) {
        return std::nullopt;
    }
    return found->toObject();
}

bool Defaults::set(const QString& key, const QJsonValue& value, Write write) {
    if (value.isNull() || value.isUndefined()) {
        return store(key, std::nullopt, write);
    }
    // Tested before store(), so a refused value leaves the old one in place, with no signal and no
    // write.
    if (!holdsOnlyFiniteNumbers(value)) {
        qCWarning(defaultsLog) << "refused a value that is not finite for" << key;
        return false;
    }
    return store(key, value, write);
}

bool Defaults::set(const QString& key, const QStringList& value) {
    return store(key, QJsonArray::fromStringList(value), Write::now);
}

bool Defaults::remove(const QString& key) {
    return store(key, std::nullopt, Write::now);
}

bool Defaults::store(const QString& key, const std::optional<QJsonValue>& value, Write write) {
    bool changedValue = false;
    bool unwritten = false;
    {
        QMutexLocker locker(&mutex_);
        const auto old = stored_.constFind(key);
        if (value) {
            // Compared before insert(), which replaces the old value and may invalidate the
            // iterator.
            changedValue = old == stored_.constEnd() || *old != *value;
            stored_.insert(key, *value);
        } else if (old != stored_.constEnd()) {
            changedValue = true;
            stored_.remove(key);
        }
        if (changedValue) {
            ++version_;
        }
        // Also true when an earlier change never reached the file: with version_ 6 and
        // writtenVersion_ 5, storing an equal value still tries the write again. With both at 6
        // the file is left alone.
        unwritten = version_ != writtenVersion_;
    }
    bool written = true;
    if (unwritten) {
        if (write == Write::now) {
            written = writeFile();
        } else {
            scheduleWrite();
        }
    }
    // Emitted even after a failed write, as memory already holds the new value. With no lock held,
    // a slot may call back into the store.
    if (changedValue) {
        emit changed(key);
    }
    return written;
}

void Defaults::scheduleWrite() {
    // The timer belongs to the store's thread, whichever thread made the change.
    QMetaObject::invokeMethod(this, [this] {
        // The first change sets the deadline and later ones join it: changes at 0 s and 7 s both
        // go out at 10 s.
        if (writeScheduled_) {
            return;
        }
        writeScheduled_ = true;
        writeTimer_ = clock_.schedule(kWriteDelay, [this] {
            // Cleared before the job starts, so a change made during the write gets a timer of its
            // own.
            writeScheduled_ = false;
            // The result is not looked at: a failed write leaves writtenVersion_ behind, so the
            // next store() or flush() tries again.
            writer_.start([this] { writeFile(); });
        });
    });
}

bool Defaults::flush() {
    // The order matters: the timer goes first so that it starts no new job, then a running job
    // ends, then what is left is written here. If writeScheduled_ stayed set, the next delayed
    // change would get no timer.
    writeTimer_.reset();
    writeScheduled_ = false;
    writer_.waitForDone();
    return writeFile();
}

bool Defaults::setAsideCorrupt() {
    QString target = filePath_ + QLatin1String(kCorruptSuffix);
    // Tries ".corrupt", then ".corrupt.1" up to ".corrupt.1000", and stops at the first free name.
    for (int copy = 1; QFileInfo::exists(target) && copy <= kMaxCorruptCopies; ++copy) {
        target = filePath_ + QLatin1String(kCorruptSuffix) + u'.' + QString::number(copy);
    }
    // The name is tested again because the loop may end with its last one taken too. On failure
    // setAsidePending_ stays set, so the next write tries again.
    if (QFileInfo::exists(target) || !QFile::rename(filePath_, target)) {
        qCWarning(defaultsLog) << "cannot set aside the unusable" << filePath_
                               << "- changes stay in memory";
        return false;
    }
    qCWarning(defaultsLog) << "kept the unusable" << filePath_ << "as" << target;
    setAsidePending_ = false;
    return true;
}

bool Defaults::writeFile() {
    QMutexLocker writing(&writeMutex_);
    QJsonObject snapshot;
    quint64 version = 0;
    {
        QMutexLocker locker(&mutex_);
        // A caller that waited for writeMutex_ may find its change already written by the one
        // before it.
        if (version_ == writtenVersion_) {
            return true;
        }
        snapshot = stored_;
        version = version_;
    }
    // Must come before the save, which would replace the unusable file and lose its content.
    if (setAsidePending_ && !setAsideCorrupt()) {
        return false;
    }
    const QFileInfo info(filePath_);
    if (!QDir().mkpath(info.absolutePath())) {
        qCWarning(defaultsLog) << "cannot create the folder of" << filePath_;
        return false;
    }
    // QSaveFile puts the new content in place only at commit(), so a failure part-way leaves the
    // old file whole.
    QSaveFile file(filePath_);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(snapshot).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        qCWarning(defaultsLog) << "cannot write" << filePath_ << file.errorString();
        return false;
    }
    QMutexLocker locker(&mutex_);
    // Records the snapshot's version, not version_: if a change raised 7 to 8 during the write,
    // the file holds 7 and the change still counts as unwritten.
    writtenVersion_ = version;
    return true;
}

} // namespace tovani::platform
