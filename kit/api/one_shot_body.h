#pragma once

#include <QByteArray>
#include <QIODevice>

namespace tovani::kit {

// A request body that can be read once and never rewound. Qt's HTTP layer
// sends a request again on a fresh connection when the old one closes after
// the request went out but before any answer; to do so it must rewind the
// body, and this one refuses, so the copy ends as ContentReSendError instead
// of reaching the server a second time.
class OneShotBody final : public QIODevice {
    Q_OBJECT
public:
    explicit OneShotBody(QByteArray data, QObject* parent = nullptr);

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QByteArray data_;
    qint64 read_ = 0;
};

} // namespace tovani::kit
