#pragma once

#include <QLoggingCategory>

// The VPN service stand-in: preferences, provider connections, activation.
Q_DECLARE_LOGGING_CATEGORY(lcNetext)
