/*
 * Loads the account's devices for the sheet and removes one after a confirmation. askRemove stores
 * the chosen device, confirmRemove takes it and starts the removal, and a successful removal of
 * another device reloads the list. The network work runs in static coroutines that hold QPointers,
 * because the sheet or the core may be destroyed while a request is under way.
 */
#include "app/ui/devices/devices_sheet.h"

#include "app/ui/devices/device_rules.h"
#include "kit/api/api_client.h"
#include "platform/runtime/async.h"

#include <QVariantMap>

namespace tovani::ui {

DevicesSheet::DevicesSheet(QObject* parent) : QObject(parent) {}

void DevicesSheet::setCore(CoreModel* core) {
    // The same core again emits nothing, which keeps a binding from firing for no change.
    if (core_ != core) {
        core_ = core;
        emit coreChanged();
    }
}

QVariantList DevicesSheet::devices() const {
    QVariantList rows;
    if (!list_) {
        return rows;
    }
    for (const auto& device : list_->devices) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), device.id},
            {QStringLiteral("title"), deviceRowTitle(device.id, device.name)},
            {QStringLiteral("icon"), deviceIconGlyph(deviceIconName(device.name))},
            {QStringLiteral("current"), device.current},
            {QStringLiteral("active"), device.active},
            {QStringLiteral("created"),
             device.createdAt ? deviceCreatedLine(device.createdAt->toLocalTime().date())
                              : QString()},
        });
    }
    return rows;
}

void DevicesSheet::setLoading(bool loading) {
    if (loading_ != loading) {
        loading_ = loading;
        emit loadingChanged();
    }
}

void DevicesSheet::setFailed(bool failed) {
    if (failed_ != failed) {
        failed_ = failed;
        emit failedChanged();
    }
}

void DevicesSheet::startLoad() {
    platform::spawn(load());
}

void DevicesSheet::askRemove(const QString& id) {
    if (!list_) {
        return;
    }
    for (const auto& device : list_->devices) {
        if (device.id == id) {
            // A copy, so a reload that replaces the list while the question is open does not
            // change which device is asked about. An unknown id leaves the question as it was.
            toRemove_ = device;
            emit toRemoveChanged();
            return;
        }
    }
}

void DevicesSheet::cancelRemove() {
    if (toRemove_) {
        toRemove_.reset();
        emit toRemoveChanged();
    }
}

void DevicesSheet::confirmRemove() {
    if (!toRemove_) {
        return;
    }
    // Copied first, because cancelRemove empties toRemove_. Closing the question before the
    // removal starts also makes a second confirm do nothing.
    const kit::DeviceInfo device = *toRemove_;
    cancelRemove();
    platform::spawn(remove(device));
}

QCoro::Task<void> DevicesSheet::load() {
    // Not a coroutine itself: this becomes a QPointer in runLoad's frame, which can tell later
    // whether the sheet still exists.
    return runLoad(this);
}

QCoro::Task<void> DevicesSheet::remove(kit::DeviceInfo device) {
    return runRemove(this, core_, std::move(device));
}

QCoro::Task<void> DevicesSheet::runLoad(QPointer<DevicesSheet> self) {
    QPointer<CoreModel> core = self ? self->core_ : nullptr;
    if (!core || !core->session()) {
        co_return;
    }
    const quint64 load = ++self->loadsStarted_;
    self->setLoading(true);
    self->setFailed(false);

    auto answer = co_await core->api().fetchDevices(core->session()->token);
    if (!self) {
        co_return;
    }
    // If load 2 answers before load 1, loadApplied_ is 2 and the late answer of load 1 is ignored.
    // If load 1 comes first it is shown, but loading stays on until load 2 ends.
    if (load > self->loadApplied_) {
        self->loadApplied_ = load;
        if (self->list_ != answer) {
            self->list_ = std::move(answer);
            emit self->listChanged();
        }
        // An answer without a list has also replaced the old list, so a failed load leaves no
        // rows.
        self->setFailed(!self->list_);
    }
    if (load == self->loadsStarted_) {
        self->setLoading(false);
    }
}

QCoro::Task<void> DevicesSheet::runRemove(QPointer<DevicesSheet> self, QPointer<CoreModel> core,
                                          kit::DeviceInfo device) {
    if (!core || !core->session()) {
        co_return;
    }
    const bool removed = co_await core->api().removeDevice(core->session()->token, device.id);
    // The core is tested again, since it may have gone during the request.
    if (!removed || !core) {
        co_return;
    }
    if (device.current) {
        // This computer left the account: close the sheet and sign out here too.
        if (self) {
            emit self->closeRequested();
        }
        co_await core->signOut();
        co_return;
    }
    // The sheet may be closed by now; the core still has to sync after the removal.
    if (self) {
        co_await self->load();
    }
    if (core) {
        co_await core->sync(true);
    }
}

} // namespace tovani::ui
