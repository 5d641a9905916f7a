#include "platform/os/system_info.h"

#include <QFile>

namespace tovani::platform {

namespace {
// Far more than any product name; guards against reading a huge file.
constexpr qint64 kMaxNameBytes = 256;
} // namespace

QString systemModelName(const QString& dmiFolder) {
    QFile file(dmiFolder + QStringLiteral("/product_name"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray bytes = file.read(kMaxNameBytes);
    const auto zero = bytes.indexOf('\0');
    if (zero >= 0) {
        bytes.truncate(zero);
    }
    return QString::fromUtf8(bytes).trimmed();
}

} // namespace tovani::platform
