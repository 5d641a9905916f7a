#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tovani::ui {

class CoreModel;

// The connection tab's edits of the split-tunnelling sites. Every accepted
// entry and every removal asks the core to reload a running tunnel, after
// the list is stored. In QML it is the singleton `SplitSites`.
class SplitSites : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // Adds what the user typed, normalised to its bare domain, at the end of
    // the list unless it is there already. False, with nothing changed, when
    // the text is not an acceptable domain.
    Q_INVOKABLE bool add(tovani::ui::CoreModel* model, const QString& typed) const;
    // Removes every entry equal to `entry`.
    Q_INVOKABLE void remove(tovani::ui::CoreModel* model, const QString& entry) const;
};

} // namespace tovani::ui
