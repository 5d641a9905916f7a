#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

// What every fuzz target needs: the input as bytes or text, and a check that stops
// the run with a crash report when a property that must always hold does not.
namespace tovani::fuzz {

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

inline QString text(const std::uint8_t* data, std::size_t size) {
    return QString::fromUtf8(bytes(data, size));
}

// A backend answer's status and body: the first byte picks the status (one of those
// the decoders tell apart), the rest is the body.
struct Answer {
    int status;
    QByteArray body;
};

inline Answer answer(const std::uint8_t* data, std::size_t size) {
    static constexpr int statuses[] = {200, 202, 400, 401, 404, 409, 429, 500, 503, -1, 204, 403};
    if (size == 0) {
        return {200, {}};
    }
    return {statuses[data[0] % std::size(statuses)], bytes(data + 1, size - 1)};
}

// Drops Qt's log output (formatting still runs): a target that logs on every input would
// spend its time writing to the terminal.
inline void quietQtLog() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

[[noreturn]] inline void fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
    std::abort();
}

} // namespace tovani::fuzz

// Not assert(): it must hold in the optimised build as well.
#define FUZZ_CHECK(property)                                                                       \
    do {                                                                                           \
        if (!(property)) {                                                                         \
            ::tovani::fuzz::fail(#property, __FILE__, __LINE__);                                   \
        }                                                                                          \
    } while (false)
