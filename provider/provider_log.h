#pragma once

#include <QLoggingCategory>

// The tunnel provider program. Configuration texts are never logged.
Q_DECLARE_LOGGING_CATEGORY(lcProvider)
