#pragma once

namespace tovani::ui {

class CoreModel;

// Opens the user's mail program with a message to support about this
// installation (the home view's support link, the about tab).
void openSupportEmail(CoreModel& model);

} // namespace tovani::ui
