#pragma once

#include <QAbstractOAuthReplyHandler>
#include <QHostAddress>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QHttpServer;
class QTcpServer;

namespace tovani::ui {

// Where the browser returns from the sign-in page: an HTTP listener on
// 127.0.0.1 only, on a free port. It accepts GET on its redirect path with
// the `state` it was told to expect and then stops listening; anything else
// gets 404, and a redirect with another state 400. It also reads the token
// answer of the authorization flow that uses it.
class LoopbackRedirectListener : public QAbstractOAuthReplyHandler {
    Q_OBJECT
public:
    static constexpr auto kRedirectPath = "/callback";

    explicit LoopbackRedirectListener(QObject* parent = nullptr);
    ~LoopbackRedirectListener() override;

    // False when no port on 127.0.0.1 could be had.
    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    // Refuses new connections from now on.
    void stopListening();
    void setExpectedState(const QString& state) { expectedState_ = state; }

    // "http://127.0.0.1:<port>/callback".
    QString callback() const override;
    void networkReplyFinished(QNetworkReply* reply) override;

signals:
    // The token answer: its ID token, or nothing when it had none or the
    // request failed.
    void tokenAnswerReceived(const std::optional<QString>& idToken);

private:
    std::unique_ptr<QHttpServer> server_;
    QTcpServer* socket_ = nullptr;
    quint16 port_ = 0;
    QString expectedState_;
};

} // namespace tovani::ui
