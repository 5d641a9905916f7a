/*
 * Parses the same bytes into two separate replies and compares their typed readings key by key,
 * with Qt's own JSON parser deciding when those readings must be the defaults.
 */
#include "app-core/provider_reply.h"
#include "fuzz/fuzz_check.h"

#include <QJsonDocument>

using tovani::app_core::ProviderReply;

// Any provider answer: reading never throws, gives the same values every time, and
// reads each key the tunnel operations ask for without failing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QStringList keys = {QStringLiteral("running"), QStringLiteral("config"),
                                     QStringLiteral("up"),      QStringLiteral("down"),
                                     QStringLiteral("value"),   QStringLiteral("events")};
    const QByteArray bytes = tovani::fuzz::bytes(data, size);
    const ProviderReply reply = ProviderReply::parse(bytes);
    const ProviderReply again = ProviderReply::parse(bytes);

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    for (const QString& key : keys) {
        FUZZ_CHECK(reply.boolean(key) == again.boolean(key));
        FUZZ_CHECK(reply.integer(key) == again.integer(key));
        FUZZ_CHECK(reply.text(key) == again.text(key));
        FUZZ_CHECK(reply.objects(key) == again.objects(key));
        // Empty input, broken JSON and a top-level array such as [1] all land here: each key must
        // read as false, 0, empty text and no objects. For a JSON object only the agreement of the
        // two replies is checked, as its values may be anything.
        if (!document.isObject()) {
            FUZZ_CHECK(!reply.boolean(key) && reply.integer(key) == 0 &&
                       reply.text(key).isEmpty() && reply.objects(key).isEmpty());
        }
    }
    return 0;
}
