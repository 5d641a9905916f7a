#include "fuzz/fuzz_check.h"
#include "platform/desktop/defaults.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>

using tovani::platform::Defaults;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovani::fuzz::quietQtLog();
    return 0;
}

// Any content of the user-defaults file: opening it never fails, every typed reading of
// every stored key gives a value (no fault on huge numbers or long digit texts), and an
// integer reading agrees with the number reading where both apply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("defaults.json"));
    QDir(folder.path()).removeRecursively();
    QDir().mkpath(folder.path());
    const QByteArray content = tovani::fuzz::bytes(data, size);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(content) == qint64(size));
    }

    const Defaults defaults(path);
    const QJsonObject stored = QJsonDocument::fromJson(content).object();
    for (const QString& key : stored.keys()) {
        // A null value stands for no value.
        FUZZ_CHECK(defaults.contains(key) == !stored.value(key).isNull());
        const qint64 integer = defaults.integer(key);
        if (const auto number = defaults.number(key)) {
            FUZZ_CHECK(*number == integer);
        }
        FUZZ_CHECK(!std::isnan(defaults.real(key)));
        defaults.boolean(key);
        defaults.string(key);
        defaults.stringList(key);
        defaults.list(key);
        defaults.dictionary(key);
    }
    return 0;
}
