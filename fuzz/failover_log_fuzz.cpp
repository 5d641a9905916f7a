#include "fuzz/fuzz_check.h"
#include "provider/failover_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using tovani::provider::FailoverLog;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovani::fuzz::quietQtLog();
    return 0;
}

// Any content of the provider's failover file (kept across its restarts): reading it
// never fails, and the next event's sequence number is above every earlier one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    static const QString path = QDir(folder.path()).filePath(QStringLiteral("failovers"));
    static const QDateTime date = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(tovani::fuzz::bytes(data, size)) == qint64(size));
    }

    FailoverLog log(path);
    const qint64 before = log.lastSequence();
    FUZZ_CHECK(before >= 0);
    const QJsonObject event = log.record(QStringLiteral("engine stopped"), date);
    if (before < std::numeric_limits<qint64>::max()) {
        FUZZ_CHECK(event.value(u"sequence").toInteger() > before);
    }
    FUZZ_CHECK(log.eventsAfter(before).size() == 1);
    FUZZ_CHECK(FailoverLog(path).lastSequence() == log.lastSequence());
    return 0;
}
