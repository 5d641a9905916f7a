#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <variant>

#include "kit/route/routing_options.h"
#include "kit/route/xray_config_error.h"

namespace tovani::app_core {

// Configuration texts of links, each built once under the routing options it
// was asked with. A build depends only on the link and the options, so a kept
// text is the text a new build would give; a link that fails to build keeps
// its error. Other options than the last ones start the cache afresh.
class ConfigCache {
public:
    // Throws kit::XrayConfigError.
    using Builder = std::function<QString(const QString& link, const kit::RoutingOptions& routing)>;

    explicit ConfigCache(Builder builder);

    // Throws the kit::XrayConfigError the build threw.
    QString build(const QString& link, const kit::RoutingOptions& routing);
    void clear();

private:
    Builder builder_;
    kit::RoutingOptions routing_;
    QHash<QString, std::variant<QString, kit::XrayConfigError>> built_;
};

} // namespace tovani::app_core
