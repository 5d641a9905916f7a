/*
 * Checks the support email from its plain text to the mail link that is opened. The first tests
 * fill a SupportEmailFacts by hand and compare the body and the encoded URL built from it,
 * including what must stay out of both. The last one goes through the model instead:
 * openSupportEmail gathers the facts there, and the test reads back the address the fake workspace
 * recorded.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "app/ui/settings/support_email.h"
#include "app/ui/tests/quick_test.h"
#include "testsupport/run_sync.h"

namespace tovani::ui {
namespace {

using app_core::Phase;
using kit::GeoInfo;

// Host and transport are in mixed case to show that the body lowercases them, and the id and key
// are marked words that the leak test can search for.
const QString kLink = QStringLiteral("vless://3f2c9a1e-secret-uuid@Node.Example.net:443"
                                     "?type=WS&security=tls&pbk=publickey#My%20Server");

// Session, phase and both locations stay at their defaults, which are what the signed-out row
// expects: no account, disconnected, no place.
SupportEmailFacts baseFacts() {
    SupportEmailFacts facts;
    facts.deviceName = QStringLiteral("Linux PC");
    facts.prompt = QStringLiteral("Write above");
    facts.version = QStringLiteral("1.4.2 (57)");
    facts.systemVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    return facts;
}

// An empty optional stands for an account that is signed in but has no link yet.
kit::Session session(std::optional<QString> link,
                     const QString& method = QStringLiteral("google")) {
    kit::Session value(QStringLiteral("secret-token-123"), QStringLiteral("acct-9"), method);
    value.configLink = std::move(link);
    return value;
}

// Joining puts no line break after the last part, so comparing with this also checks that the body
// ends with the Geo line.
QString lines(std::initializer_list<QString> parts) {
    return QStringList(parts).join(QLatin1Char('\n'));
}

TEST(SupportEmail, BodyLinesForEachState) {
    struct Case {
        const char* name;
        std::function<void(SupportEmailFacts&)> setUp;
        QString account;
        QString vpn;
        QString geo;
    };
    // The rows also fix the fallbacks. The exit location wins over the home one, a link without a
    // type counts as tcp, and a missing city leaves the blank after the country code, as in "FR ".
    // Country code and sign-in method keep their case.
    const Case cases[] = {
        {"signed out", [](SupportEmailFacts&) {}, QStringLiteral("Account: - (-)"),
         QStringLiteral("VPN: disconnected node=- transport=-"), QStringLiteral("Geo: - ")},
        {"connected, exit and home known",
         [](SupportEmailFacts& f) {
             f.session = session(kLink);
             f.phase = Phase::connected;
             f.exitGeo = GeoInfo{"198.51.100.4", "Berlin", "Germany", "de"};
             f.homeGeo = GeoInfo{"203.0.113.7", "Paris", "France", "FR"};
         },
         QStringLiteral("Account: acct-9 (google)"),
         QStringLiteral("VPN: connected node=node.example.net transport=ws"),
         QStringLiteral("Geo: de Berlin")},
        {"home only, link without a transport",
         [](SupportEmailFacts& f) {
             f.session = session(QStringLiteral("vless://id@h.example.com:8443"), "Google");
             f.phase = Phase::connecting;
             f.homeGeo = GeoInfo{"203.0.113.7", "", "France", "FR"};
         },
         QStringLiteral("Account: acct-9 (Google)"),
         QStringLiteral("VPN: connecting node=h.example.com transport=tcp"),
         QStringLiteral("Geo: FR ")},
        {"signed in without a link",
         [](SupportEmailFacts& f) {
             f.session = session(std::nullopt, QStringLiteral("email"));
             f.phase = Phase::disconnecting;
         },
         QStringLiteral("Account: acct-9 (email)"),
         QStringLiteral("VPN: disconnecting node=- transport=-"), QStringLiteral("Geo: - ")},
    };
    for (const auto& c : cases) {
        // Fresh facts per row, so nothing a former row set carries over.
        auto facts = baseFacts();
        c.setUp(facts);
        // The two empty parts put two line breaks at the top, leaving room to write above the
        // prompt.
        EXPECT_EQ(supportEmailBody(facts),
                  lines({QString(), QString(), QStringLiteral("\u2014 Write above \u2014"),
                         QStringLiteral("App: Tovani Linux 1.4.2 (57)"),
                         QStringLiteral("Linux: Debian GNU/Linux 12 (bookworm)"),
                         QStringLiteral("Device: Linux PC"), c.account, c.vpn, c.geo}))
            << c.name;
    }
}

TEST(SupportEmail, URLEncodesEveryValueWhole) {
    auto facts = baseFacts();
    // Spelled out in encoded form, because decoding first would hide a character that was left
    // raw. Line breaks become %0A, and "(57)" becomes %2857%29.
    const QString signedOut =
        QStringLiteral("mailto:support@tovani.app?subject=Tovani%20Linux&body="
                       "%0A%0A%E2%80%94%20Write%20above%20%E2%80%94%0A"
                       "App%3A%20Tovani%20Linux%201.4.2%20%2857%29%0A"
                       "Linux%3A%20Debian%20GNU%2FLinux%2012%20%28bookworm%29%0A"
                       "Device%3A%20Linux%20PC%0A"
                       "Account%3A%20-%20%28-%29%0A"
                       "VPN%3A%20disconnected%20node%3D-%20transport%3D-%0A"
                       "Geo%3A%20-%20");
    EXPECT_EQ(QString::fromLatin1(supportEmailURL(facts).toEncoded()), signedOut);

    // Text that could split the query or be read as a blank stays whole.
    facts.deviceName = QStringLiteral("Ada's PC & Co #1 + more=ü");
    const QString encoded = QString::fromLatin1(supportEmailURL(facts).toEncoded());
    EXPECT_TRUE(encoded.contains(
        QStringLiteral("Device%3A%20Ada%27s%20PC%20%26%20Co%20%231%20%2B%20more%3D%C3%BC%0A")))
        << qPrintable(encoded);
    // Many readers of a query take a plus for a blank, so blanks have to be %20 and a real plus
    // %2B.
    EXPECT_FALSE(encoded.contains(QLatin1Char('+')));
    EXPECT_FALSE(encoded.contains(QLatin1Char(' ')));

    const QUrlQuery query(supportEmailURL(facts));
    // Exactly two items: a raw ampersand in the device name would have split off a third.
    EXPECT_EQ(query.queryItems().size(), 2);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
              QStringLiteral("Tovani Linux"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
              supportEmailBody(facts));
}

TEST(SupportEmail, CarriesNoTokenAndNoWholeLink) {
    auto facts = baseFacts();
    facts.session = session(kLink);
    facts.phase = Phase::connected;
    const QString body = supportEmailBody(facts);
    // Decoded before the search, since "vless:" would otherwise go unnoticed as "vless%3A".
    const QString url = QUrl::fromPercentEncoding(supportEmailURL(facts).toEncoded());
    for (const QString& text : {body, url}) {
        EXPECT_FALSE(text.contains(QStringLiteral("secret-token-123")));
        EXPECT_FALSE(text.contains(QStringLiteral("secret-uuid")));
        EXPECT_FALSE(text.contains(QStringLiteral("publickey")));
        EXPECT_FALSE(text.contains(QStringLiteral("vless:")));
    }
    // Shows that the link was really read, so the absences above do not come from a body that
    // ignored it.
    EXPECT_TRUE(body.contains(QStringLiteral("node=node.example.net transport=ws")));
}

} // namespace

namespace testing {
namespace {

// The model's call reads the model at that moment and hands the link to the workspace.
TEST_F(QuickTest, SupportEmailOpensTheMailLinkOfTheModel) {
    // The model is brought to its final state before the call, because the facts are read when the
    // email is opened.
    model.signIn();
    model.updatePhase(app_core::Phase::connected);
    model.updateExitGeo(kit::GeoInfo{"198.51.100.4", "Berlin", "Germany", "DE"});
    EXPECT_EQ(tovani::testing::runSync(openSupportEmail(model)), true);
    ASSERT_EQ(model.workspace.openedURLs().size(), 1);
    const QUrl url = model.workspace.openedURLs().first();
    EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(url.path(), QStringLiteral("support@tovani.app"));
    const QString body = QUrlQuery(url).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
    // The line breaks on both sides pin the whole line, so extra text before or after the name
    // fails.
    EXPECT_TRUE(body.contains(QStringLiteral("\nDevice: ") + model.deviceName() + u'\n'));
    EXPECT_TRUE(body.contains(QStringLiteral("\nAccount: acct-1 (email)\n")));
    // Node and transport come from the session's link, not from the phase: being connected without
    // one still gives dashes.
    EXPECT_TRUE(body.contains(QStringLiteral("\nVPN: connected node=- transport=-\n")));
    EXPECT_TRUE(body.endsWith(QStringLiteral("\nGeo: DE Berlin")));
    EXPECT_TRUE(body.contains(QStringLiteral("\nLinux: ") + QSysInfo::prettyProductName() + u'\n'));
}

} // namespace
} // namespace testing
} // namespace tovani::ui
