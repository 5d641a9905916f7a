/*
 * Looks a link up among the builds for the current routing options and runs the builder on a miss.
 * Text or error goes into one variant, so a repeated failure is rethrown without another build.
 */
#include "app-core/config_cache.h"

namespace tovani::app_core {

ConfigCache::ConfigCache(Builder builder) : builder_(std::move(builder)) {}

QString ConfigCache::build(const QString& link, const kit::RoutingOptions& routing) {
    if (routing != routing_) {
        built_.clear();
        routing_ = routing;
    }
    auto found = built_.constFind(link);
    if (found == built_.cend()) {
        try {
            found = built_.insert(link, builder_(link, routing));
        } catch (const kit::XrayConfigError& error) {
            found = built_.insert(link, error);
        }
    }
    if (const auto* error = std::get_if<kit::XrayConfigError>(&*found)) {
        throw *error;
    }
    return std::get<QString>(*found);
}

void ConfigCache::clear() {
    built_.clear();
}

} // namespace tovani::app_core
