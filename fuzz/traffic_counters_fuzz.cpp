/*
 * Reads arbitrary bytes as a metrics answer, then checks the resulting counts in two ways. It
 * walks the same JSON independently and uses each outbound's own numbers as lower bounds for the
 * totals. It then writes the totals into replies like the provider's and parses them back,
 * expecting the same integers.
 */
#include "app-core/provider_reply.h"
#include "fuzz/fuzz_check.h"
#include "platform/runtime/json_number.h"
#include "provider/xray_engine.h"

#include <QJsonDocument>
#include <QJsonObject>

using tovani::app_core::ProviderReply;
using tovani::provider::EngineCounters;

// Any answer of the engine's metrics endpoint: reading it never fails, no count is
// negative or below the count of a single outbound (sums never wrap), and the app reads
// the provider's answer built from the counts back as the same numbers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body = tovani::fuzz::bytes(data, size);
    const EngineCounters counters = tovani::provider::countersFromMetrics(body);
    FUZZ_CHECK(counters.up >= 0);
    FUZZ_CHECK(counters.down >= 0);
    FUZZ_CHECK(counters.blocked >= 0);

    // Malformed JSON or a missing level yields an empty object, so the loop below simply has
    // nothing to compare.
    const QJsonObject outbounds = QJsonDocument::fromJson(body)
                                      .object()
                                      .value(u"stats")
                                      .toObject()
                                      .value(u"outbound")
                                      .toObject();
    for (auto it = outbounds.begin(); it != outbounds.end(); ++it) {
        const QJsonObject traffic = it.value().toObject();
        const qint64 up = tovani::platform::jsonInt64(traffic.value(u"uplink")).value_or(0);
        const qint64 down = tovani::platform::jsonInt64(traffic.value(u"downlink")).value_or(0);
        if (it.key() == u"block") {
            // With an uplink of 5 and a downlink of 7, the blocked count must be at least 7.
            FUZZ_CHECK(counters.blocked >= std::max(up, down));
        } else {
            // A lower bound, since several outbounds may add up: 10 and 20 need a total of at
            // least 20.
            FUZZ_CHECK(counters.up >= up);
            FUZZ_CHECK(counters.down >= down);
        }
    }

    // Large counts are the hard case: 9007199254740993 passed through a double would come back as
    // 9007199254740992.
    const ProviderReply traffic =
        ProviderReply::parse(QJsonDocument(QJsonObject{{QStringLiteral("up"), counters.up},
                                                       {QStringLiteral("down"), counters.down}})
                                 .toJson(QJsonDocument::Compact));
    FUZZ_CHECK(traffic.integer(QStringLiteral("up")) == counters.up);
    FUZZ_CHECK(traffic.integer(QStringLiteral("down")) == counters.down);
    const ProviderReply blocked =
        ProviderReply::parse(QJsonDocument(QJsonObject{{QStringLiteral("value"), counters.blocked}})
                                 .toJson(QJsonDocument::Compact));
    FUZZ_CHECK(blocked.integer(QStringLiteral("value")) == counters.blocked);
    return 0;
}
