#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "app/ui/model/core_model.h"

namespace tovani::ui {

// Opens a view's links with the desktop's handlers and holds, for the view to
// show, why the last one did not open: the kind of program the desktop lacks.
// Each view makes its own, so the message shows where the user asked.
class LinkOpener : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tovani::ui::CoreModel* core READ core WRITE setCore NOTIFY coreChanged)
    // Empty while the last link opened (or none was asked for yet).
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)

public:
    explicit LinkOpener(QObject* parent = nullptr);

    // What to tell the user when no program opens `url`: a mail link needs a
    // mail program, anything else a web browser.
    static QString missingProgramText(const QUrl& url);

    CoreModel* core() const { return core_; }
    void setCore(CoreModel* core);
    QString problem() const { return problem_; }

    Q_INVOKABLE void open(const QUrl& url);
    // The support e-mail (support_email.h).
    Q_INVOKABLE void openSupportEmail();

signals:
    void coreChanged();
    void problemChanged();

private:
    static QCoro::Task<> follow(QPointer<LinkOpener> self, QCoro::Task<bool> opening,
                                QString failure);
    void setProblem(const QString& problem);

    QPointer<CoreModel> core_;
    QString problem_;
};

} // namespace tovani::ui
