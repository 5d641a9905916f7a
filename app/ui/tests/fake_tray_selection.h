#pragma once

#include "app/shell/tray_selection.h"

namespace tovani::ui::testing {

// An X11 tray selection whose owner the test sets, as an XEmbed tray that
// starts or ends would.
class FakeTraySelection final : public TraySelection {
public:
    explicit FakeTraySelection(bool owned = false) : owned_(owned) {}

    bool owned() const override { return owned_; }
    void setOwned(bool owned) {
        owned_ = owned;
        emit ownerChanged();
    }

private:
    bool owned_;
};

} // namespace tovani::ui::testing
