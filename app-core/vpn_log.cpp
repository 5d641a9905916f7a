/*
 * Defines the logging category for tunnel control, filtered under the name "vpn".
 */
#include "app-core/vpn_log.h"

Q_LOGGING_CATEGORY(lcVpn, "vpn")
