#include "fuzz/fuzz_check.h"
#include "kit/route/vless_link.h"

using tovani::kit::VlessLink;

// Any text: the parser either refuses it with its one error or gives parts within their
// stated bounds, and reading its own `raw` again gives the same link.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString input = tovani::fuzz::text(data, size);

    const std::optional<VlessLink> link = VlessLink::parse(input);
    bool refused = false;
    try {
        FUZZ_CHECK(VlessLink(input) == link);
    } catch (const VlessLink::ParseError&) {
        refused = true;
    }
    FUZZ_CHECK(refused == !link.has_value());

    const auto query = VlessLink::parseQuery(input);
    FUZZ_CHECK(!query.contains(QString()));

    if (!link) {
        return 0;
    }
    FUZZ_CHECK(link->port() >= 0 && link->port() <= 65535);
    FUZZ_CHECK(link->scheme() == link->scheme().toLower());
    FUZZ_CHECK(link->host() == link->host().toLower());
    FUZZ_CHECK(link->security() == link->security().toLower());
    FUZZ_CHECK(link->network() == link->network().toLower());
    FUZZ_CHECK(!link->query().contains(QString()));
    FUZZ_CHECK(!link->uuid().contains(u'#') && !link->uuid().contains(u'?') &&
               !link->uuid().contains(u'/'));
    FUZZ_CHECK(VlessLink::parse(link->raw()) == link);
    return 0;
}
