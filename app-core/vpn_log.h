#pragma once

#include <QLoggingCategory>

// Tunnel control: the VPN configuration, the tunnel and its provider.
Q_DECLARE_LOGGING_CATEGORY(lcVpn)
