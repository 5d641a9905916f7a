/*
 * Defines the logging category the provider's code writes its messages to.
 */
#include "provider/provider_log.h"

Q_LOGGING_CATEGORY(lcProvider, "tovani.provider")
