/*
 * Checks how DomainList::normalize reduces an entry, which may be a whole URL, to a bare
 * lower-case domain, or refuses it with nullopt. One table pairs entries with expected results and
 * one loop compares them, so a new rule needs just a new row.
 */
#include "kit/route/domain_list.h"

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

struct DomainCase {
    QString entry;
    std::optional<QString> expected;
};

TEST(DomainList, NormalizeKeepsTheBareLowerCaseDomain) {
    const std::vector<DomainCase> cases = {
        {QStringLiteral("HTTPS://Shop.Example.COM:8443/Path?q=1#Top"),
         QStringLiteral("shop.example.com")},
        {QStringLiteral("  example.org \n"), QStringLiteral("example.org")},
        {QStringLiteral("http://example.org/"), QStringLiteral("example.org")},
        {QStringLiteral("https://http://example.org"), QStringLiteral("example.org")},
        {QStringLiteral("http://https://example.org"), std::nullopt}, // only that order
        {QStringLiteral("example.org:80"), QStringLiteral("example.org")},
        {QStringLiteral("example.org?x"), QStringLiteral("example.org")},
        {QStringLiteral("example.org#x"), QStringLiteral("example.org")},
        {QStringLiteral("*.example.org"), QStringLiteral("example.org")},
        {QStringLiteral("*.*.example.org"), std::nullopt},
        {QStringLiteral("example.org."), QStringLiteral("example.org")},
        {QStringLiteral("..example.org.."), QStringLiteral("example.org")},
        {QStringLiteral("intranet"), std::nullopt},
        {QStringLiteral("..."), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral(" \t"), std::nullopt},
        {QStringLiteral("192.168.1.10"), QStringLiteral("192.168.1.10")},
        {QStringLiteral("2001:db8::1"), std::nullopt},
        {QStringLiteral("[2001:db8::1]"), std::nullopt},
        {QStringLiteral("my_host.example"), std::nullopt},
        {QStringLiteral("my host.example"), std::nullopt},
        {QStringLiteral("user@example.org"), std::nullopt},
        {QString::fromUtf8("caf\xc3\xa9.example"), std::nullopt},
        {QStringLiteral("xn--caf-dma.example"), QStringLiteral("xn--caf-dma.example")},
        {QStringLiteral("a-b.c-d"), QStringLiteral("a-b.c-d")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DomainList::normalize(c.entry), c.expected) << c.entry.toStdString();
}

} // namespace
} // namespace tovani::kit
