#include "app/ui/signin/loopback_redirect_listener.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTcpServer>
#include <QUrlQuery>

namespace tovani::ui {

namespace {

const QString kStateKey = QStringLiteral("state");

QLoggingCategory::CategoryFilter previousFilter = nullptr;

// The HTTP server's debug lines carry each request's URL, and the redirect's
// URL carries the authorization code: they stay off whatever the rules say.
void withoutServerDebug(QLoggingCategory* category) {
    if (previousFilter) {
        previousFilter(category);
    }
    if (QByteArrayView(category->categoryName()).startsWith("qt.httpserver")) {
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

} // namespace

LoopbackRedirectListener::LoopbackRedirectListener(QObject* parent)
    : QAbstractOAuthReplyHandler(parent), server_(std::make_unique<QHttpServer>()) {
    static const bool filtered = [] {
        previousFilter = QLoggingCategory::installFilter(withoutServerDebug);
        return true;
    }();
    Q_UNUSED(filtered);
    server_->route(QString::fromLatin1(kRedirectPath), QHttpServerRequest::Method::Get,
                   [this](const QHttpServerRequest& request) {
                       const QUrlQuery query(request.url());
                       // Only the browser coming back from our own request may end the attempt.
                       if (expectedState_.isEmpty() ||
                           query.queryItemValue(kStateKey, QUrl::FullyDecoded) != expectedState_) {
                           return QHttpServerResponse(QByteArrayLiteral("text/plain"),
                                                      QByteArrayLiteral("Unknown sign-in request."),
                                                      QHttpServerResponse::StatusCode::BadRequest);
                       }
                       QVariantMap values;
                       for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
                           values.insert(key, value);
                       }
                       stopListening();
                       emit callbackReceived(values);
                       return QHttpServerResponse(
                           QByteArrayLiteral("text/plain"),
                           QByteArrayLiteral("You can close this page and return to Tovani."));
                   });
    // bind() takes the socket; the server owns it from then on.
    socket_ = new QTcpServer();
    if (socket_->listen(QHostAddress::LocalHost, 0)) {
        port_ = socket_->serverPort();
        server_->bind(socket_);
    } else {
        delete socket_;
        socket_ = nullptr;
    }
}

LoopbackRedirectListener::~LoopbackRedirectListener() = default;

bool LoopbackRedirectListener::isListening() const {
    return socket_ && socket_->isListening();
}

QHostAddress LoopbackRedirectListener::address() const {
    return socket_ ? socket_->serverAddress() : QHostAddress();
}

void LoopbackRedirectListener::stopListening() {
    if (socket_) {
        socket_->close();
    }
    expectedState_.clear();
}

quint16 LoopbackRedirectListener::port() const {
    return port_;
}

QString LoopbackRedirectListener::callback() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(kRedirectPath));
}

void LoopbackRedirectListener::networkReplyFinished(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::optional<QString> idToken;
    if (reply->error() == QNetworkReply::NoError && status == 200) {
        const QJsonValue value =
            QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("id_token"));
        if (value.isString() && !value.toString().isEmpty()) {
            idToken = value.toString();
        }
    }
    reply->deleteLater();
    emit tokenAnswerReceived(idToken);
}

} // namespace tovani::ui
