#include "app-core/app_settings.h"
#include "fuzz/fuzz_check.h"
#include "kit/account/keychain_operations.h"
#include "kit/account/migration/flutter_migration.h"
#include "kit/route/domain_list.h"
#include "kit/route/xray_config_builder.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/memory_keychain.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

using namespace tovani;

namespace {

// How the sites reach the app: hand-edited in its settings file, imported from the earlier
// edition's, or set by a screen.
enum class Source { settingsFile, earlierEdition, set };

const QString kLink =
    QStringLiteral("vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net:443?type=tcp"
                   "&security=reality&sni=www.example.com&pbk=Zm9vYmFy&sid=ab12");

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietQtLog();
    return 0;
}

// The input: a byte choosing the source (its value modulo 3) and whether the local country's
// domain leads the sites (bit 2), then the site texts, NUL-separated. Whatever the list, the
// app holds each acceptable site once, in its normalised form, and the configuration built
// from the settings is one the tunnel provider runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto source = static_cast<Source>(data[0] % 3);
    const bool offersLocalSites = (data[0] & 4) != 0;
    QStringList sites;
    for (const QByteArray& text : fuzz::bytes(data + 1, size - 1).split('\0')) {
        sites.append(QString::fromUtf8(text));
    }

    static QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("defaults.json"));
    {
        QJsonObject stored;
        if (source == Source::settingsFile) {
            stored.insert(QStringLiteral("splitDomains"), QJsonArray::fromStringList(sites));
        } else if (source == Source::earlierEdition) {
            stored.insert(QStringLiteral("flutter.splitDomains"),
                          QJsonArray::fromStringList(sites));
        }
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(QJsonDocument(stored).toJson()) > 0);
    }
    auto defaults = std::make_shared<platform::Defaults>(path);
    if (source == Source::earlierEdition) {
        platform::MemoryKeychain keychain;
        kit::FlutterMigration::migrate(*defaults, std::nullopt,
                                       kit::KeychainOperations::over(keychain));
    }
    app_core::AppSettings settings(defaults, QStringLiteral("DE"), offersLocalSites);
    if (source == Source::set) {
        settings.setSplitDomains(sites);
    }

    const QStringList held = settings.splitDomains();
    FUZZ_CHECK(QSet<QString>(held.cbegin(), held.cend()).size() == held.size());
    for (const QString& site : held) {
        FUZZ_CHECK(kit::DomainList::normalize(site) == site);
    }
    for (const QString& text : sites) {
        if (const auto site = kit::DomainList::normalize(text)) {
            FUZZ_CHECK(held.contains(*site));
        }
    }

    const QString config = kit::XrayConfigBuilder::build(kLink, settings.routingOptions());
    FUZZ_CHECK(!tunnel_shared::XrayRuntimeConfig::unacceptedShape(config, std::nullopt));
    return 0;
}
