#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

#include "app/ui/model/core_model.h"
#include "kit/api/answers/device_list.h"

namespace tovani::ui {

// The devices sheet's state: the account's device list as the backend last
// gave it, whether a load runs or failed, and the device whose removal
// awaits confirmation. Each sheet makes its own, so it opens loading.
class DevicesSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tovani::ui::CoreModel* core READ core WRITE setCore NOTIFY coreChanged)
    Q_PROPERTY(bool hasList READ hasList NOTIFY listChanged)
    Q_PROPERTY(qint64 limit READ limit NOTIFY listChanged)
    // One object per device, in the backend's order: id, title, icon (a
    // glyph of the icon font), current, active and created ("· " and the
    // date, or empty).
    Q_PROPERTY(QVariantList devices READ devices NOTIFY listChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
    Q_PROPERTY(bool confirming READ confirming NOTIFY toRemoveChanged)
    Q_PROPERTY(bool confirmingCurrent READ confirmingCurrent NOTIFY toRemoveChanged)

public:
    explicit DevicesSheet(QObject* parent = nullptr);

    CoreModel* core() const { return core_; }
    void setCore(CoreModel* core);
    const std::optional<kit::DeviceList>& list() const { return list_; }
    bool hasList() const { return list_.has_value(); }
    qint64 limit() const { return list_ ? list_->limit : 0; }
    QVariantList devices() const;
    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    bool confirming() const { return toRemove_.has_value(); }
    bool confirmingCurrent() const { return toRemove_ && toRemove_->current; }

    // The retry button and the sheet's appearance.
    Q_INVOKABLE void startLoad();
    // A row's remove button: asks to confirm removing the device `id`.
    Q_INVOKABLE void askRemove(const QString& id);
    // The confirmation's cancel, or its closing.
    Q_INVOKABLE void cancelRemove();
    // The confirmation's remove button: starts removing the device it named.
    Q_INVOKABLE void confirmRemove();

    QCoro::Task<void> load();
    QCoro::Task<void> remove(kit::DeviceInfo device);

signals:
    void coreChanged();
    void listChanged();
    void loadingChanged();
    void failedChanged();
    void toRemoveChanged();
    // The sheet should close.
    void closeRequested();

private:
    static QCoro::Task<void> runLoad(QPointer<DevicesSheet> self);
    static QCoro::Task<void> runRemove(QPointer<DevicesSheet> self, QPointer<CoreModel> core,
                                       kit::DeviceInfo device);
    void setLoading(bool loading);
    void setFailed(bool failed);

    QPointer<CoreModel> core_;
    std::optional<kit::DeviceList> list_;
    bool loading_ = true;
    bool failed_ = false;
    std::optional<kit::DeviceInfo> toRemove_;
    // Loads overlap (a retry and a removal's reload): only a newer answer
    // replaces an older one, and only the newest load ends the loading state.
    quint64 loadsStarted_ = 0;
    quint64 loadApplied_ = 0;
};

} // namespace tovani::ui
