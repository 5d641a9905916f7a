#pragma once

#include <QSslConfiguration>

#include <optional>

#include "kit/probe/probe_transport.h"

namespace tovani::kit {

// Probe requests over QNetworkAccessManager: one manager per request, so no
// connection, cache or cookie is shared between probes.
class NetworkProbeTransport final : public ProbeTransport {
public:
    // `tlsConfiguration` replaces the default one (tests trust their own
    // authority with it); certificate checks always stay in force.
    explicit NetworkProbeTransport(
        std::optional<QSslConfiguration> tlsConfiguration = std::nullopt);

    std::unique_ptr<ProbeStream> get(const QUrl& url, const HeaderList& headers,
                                     platform::CancellationToken token) override;

private:
    std::optional<QSslConfiguration> tlsConfiguration_;
};

} // namespace tovani::kit
