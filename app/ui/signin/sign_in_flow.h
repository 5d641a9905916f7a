#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "app/ui/model/core_model.h"
#include "kit/api/answers/auth_outcome.h"

namespace tovani::ui {

// The sign-in view's state and its flows: a code by e-mail, or a Google
// account. Each view makes its own, so every sign-in view starts in `Choose`
// with empty texts. The flows run on the main thread, sending requests
// through the core model's backend client and handing a signed-in account
// to the core model; they never navigate (the root view follows the session).
class SignInFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tovani::ui::CoreModel* core READ core WRITE setCore NOTIFY coreChanged)
    Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code NOTIFY codeChanged)
    Q_PROPERTY(bool working READ working NOTIFY workingChanged)
    // Empty while there is no error or info line; at most one of them is set,
    // the newer one.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString info READ info NOTIFY infoChanged)
    // The pages of the terms line.
    Q_PROPERTY(QUrl termsUrl READ termsUrl CONSTANT)
    Q_PROPERTY(QUrl privacyUrl READ privacyUrl CONSTANT)

public:
    enum Mode { Choose, Email, Code };
    Q_ENUM(Mode)

    explicit SignInFlow(QObject* parent = nullptr);

    CoreModel* core() const { return core_; }
    void setCore(CoreModel* core);
    Mode mode() const { return mode_; }
    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString code() const { return code_; }
    bool working() const { return working_; }
    QString error() const { return error_; }
    QString info() const { return info_; }
    QUrl termsUrl() const;
    QUrl privacyUrl() const;

    // The choice buttons and the forms' own links.
    Q_INVOKABLE void chooseEmail();
    Q_INVOKABLE void back();
    Q_INVOKABLE void changeEmail();
    // The code field's edit: keeps the digits, at most six, and verifies at the sixth.
    Q_INVOKABLE void editCode(const QString& text);
    // The terms line's links; a desktop without a web browser shows as the error line.
    Q_INVOKABLE void openPage(const QUrl& url);

    // The flows, started and dropped by the buttons.
    Q_INVOKABLE void startSendCode();
    Q_INVOKABLE void startVerifyCode();
    Q_INVOKABLE void startGoogleSignIn();

    // The same flows, awaited.
    QCoro::Task<void> sendCode();
    QCoro::Task<void> verifyCode();
    QCoro::Task<void> signInWithGoogle();

signals:
    void coreChanged();
    void modeChanged();
    void emailChanged();
    void codeChanged();
    void workingChanged();
    void errorChanged();
    void infoChanged();

private:
    // Each flow holds the view's state weakly: a flow whose view is gone
    // still hands a signed-in account to the core model.
    static QCoro::Task<void> runSendCode(QPointer<SignInFlow> self);
    static QCoro::Task<void> runVerifyCode(QPointer<SignInFlow> self);
    static QCoro::Task<void> runGoogleSignIn(QPointer<SignInFlow> self);
    static QCoro::Task<void> runOpenPage(QPointer<SignInFlow> self, QCoro::Task<bool> opening,
                                         QString failure);
    static QCoro::Task<void> handleOutcome(QPointer<SignInFlow> self, QPointer<CoreModel> core,
                                           kit::AuthOutcome outcome, QString method);
    void setMode(Mode mode);
    void setCode(const QString& code);
    void setWorking(bool working);
    void setError(const QString& error);
    void setInfo(const QString& info);

    QPointer<CoreModel> core_;
    Mode mode_ = Choose;
    QString email_;
    QString code_;
    bool working_ = false;
    QString error_;
    QString info_;
};

} // namespace tovani::ui
