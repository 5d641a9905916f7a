/*
 * Defines the `lcNetext` logging category that its header declares for other files.
 */
#include "platform/netext/netext_log.h"

Q_LOGGING_CATEGORY(lcNetext, "tovani.netext")
