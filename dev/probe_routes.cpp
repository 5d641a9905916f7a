/*
 * Serves a fixed block of bytes with its digest, so a client can check a download for completeness
 * and damage, plus an empty 204 answer.
 */
#include "dev/probe_routes.h"

#include <QCryptographicHash>

#include "dev/dev_backend.h"

namespace tovani::dev {

namespace {

constexpr qsizetype kPayloadSize = 98'304;

} // namespace

const QByteArray& probePayload() {
    static const QByteArray payload = [] {
        // Left uninitialized because the loop below writes each byte.
        QByteArray bytes(kPayloadSize, Qt::Uninitialized);
        // A fixed linear congruential sequence: the same bytes on every run.
        quint32 state = 0x2545F491u;
        for (auto& byte : bytes) {
            // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. The top byte is
            // taken because the low bits of such a generator repeat quickly.
            state = state * 1664525u + 1013904223u;
            byte = char(state >> 24);
        }
        return bytes;
    }();
    return payload;
}

void addProbeRoutes(DevBackend& backend) {
    backend.route("GET", QStringLiteral("/api/probe/bulk/v1"), [](const RecordedRequest&) {
        static const QByteArray digest =
            QCryptographicHash::hash(probePayload(), QCryptographicHash::Sha256).toHex();
        return Answer::text(
            200, probePayload(),
            {{"Content-Type", "application/octet-stream"}, {"x-tovani-probe-sha256", digest}});
    });
    backend.route("GET", QStringLiteral("/generate_204"),
                  [](const RecordedRequest&) { return Answer::empty(204); });
}

} // namespace tovani::dev
