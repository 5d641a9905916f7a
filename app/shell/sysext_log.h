#pragma once

#include <QLoggingCategory>

// Activation of the packet-tunnel provider.
Q_DECLARE_LOGGING_CATEGORY(lcSysext)
