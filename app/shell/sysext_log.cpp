/*
 * Defines the log category "sysext", which the extension activator writes to.
 */
#include "app/shell/sysext_log.h"

Q_LOGGING_CATEGORY(lcSysext, "sysext")
