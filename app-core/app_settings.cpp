/*
 * Keeps settings in memory beside their stored copies. The constructor registers fallbacks and
 * fills the fields straight from the store; after that the setters go through assign(), which
 * updates the field, the store and the listeners in that order. Split sites pass through
 * acceptedSites() on both ways in, and routingOptions() derives its result from the current fields
 * at each call.
 */
#include "app-core/app_settings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QLoggingCategory>
#include <QSet>

#include <utility>

#include "kit/api/app_constants.h"
#include "kit/text/country_code.h"
#include "kit/api/answers/home_country.h"
#include "kit/route/domain_list.h"

namespace tovani::app_core {

namespace {

Q_LOGGING_CATEGORY(lcSettings, "settings")

namespace Key {
// These texts are the names in the store: with one changed, the value saved under the old name is
// no longer found.
const QString blockTrackers = QStringLiteral("blockTrackers");
const QString splitLocalDirect = QStringLiteral("splitLocalDirect");
const QString country = QStringLiteral("country");
const QString splitDomains = QStringLiteral("splitDomains");
const QString alwaysOn = QStringLiteral("alwaysOn");
const QString connectOnLaunch = QStringLiteral("connectOnLaunch");
const QString showInDock = QStringLiteral("showInDock");
const QString onboarded = QStringLiteral("onboarded");
const QString blockedBytesLifetime = QStringLiteral("blockedBytesLifetime");
const QString nativeFailoverSequence = QStringLiteral("nativeFailoverSequence");
const QString exitCountry = QStringLiteral("exitCountry");
} // namespace Key

// assign() picks the overload by the field's type, so a setting of a new type needs its own
// overload here.
QJsonValue jsonOf(bool value) {
    return QJsonValue(value);
}

QJsonValue jsonOf(const QString& value) {
    return QJsonValue(value);
}

QJsonValue jsonOf(qint64 value) {
    return QJsonValue(value);
}

QJsonValue jsonOf(const QStringList& value) {
    return QJsonArray::fromStringList(value);
}

// Each site as the settings screen adds it (normalised, listed once), in order: the
// configuration builder copies them as they are, and the tunnel runs nothing else. A site left
// out is logged by its place only; which sites a user sends around the tunnel is theirs.
QStringList acceptedSites(const QStringList& sites) {
    // The list keeps the order and the set answers the repeat check. With "a.example", "bad",
    // "a.example" the result is "a.example" alone: place 2 has no dot inside and place 3 repeats
    // place 1.
    QStringList accepted;
    QSet<QString> seen;
    for (qsizetype i = 0; i < sites.size(); ++i) {
        const std::optional<QString> site = kit::DomainList::normalize(sites[i]);
        if (!site) {
            qCWarning(lcSettings,
                      "split site %lld of %lld left out: not a domain (a-z, 0-9, \".\" and \"-\", "
                      "with a dot inside; an international name in its xn-- form)",
                      static_cast<long long>(i + 1), static_cast<long long>(sites.size()));
            continue;
        }
        // Compared after normalising, so two spellings that normalise alike count as one site and
        // the first keeps its place.
        if (seen.contains(*site)) {
            qCInfo(lcSettings, "split site %lld of %lld left out: the same site as an earlier one",
                   static_cast<long long>(i + 1), static_cast<long long>(sites.size()));
            continue;
        }
        seen.insert(*site);
        accepted.append(*site);
    }
    return accepted;
}

} // namespace

AppSettings::AppSettings(std::shared_ptr<platform::Defaults> defaults,
                         std::optional<QString> deviceRegion, bool offersLocalSites,
                         QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), deviceRegion_(std::move(deviceRegion)),
      offersLocalSites_(offersLocalSites) {
    // Registered before the first read, so that the reads below can fall back on these values.
    // From here on only defaults_ is usable, since the parameter was moved from.
    defaults_->registerDefaults(QJsonObject{
        {Key::blockTrackers, true},
        {Key::splitLocalDirect, true},
        {Key::alwaysOn, true},
        {Key::connectOnLaunch, false},
        {Key::showInDock, true},
    });
    // The fields are assigned directly, not through the setters, so loading writes nothing back
    // and emits no signal.
    splitLocalDirect_ = defaults_->boolean(Key::splitLocalDirect);
    country_ = defaults_->string(Key::country).value_or(QString());
    // The file keeps its list until the next edit, so nothing is lost by reading it.
    const auto sites = defaults_->stringList(Key::splitDomains);
    // stringList() gives nothing both for an absent key and for a value of another kind;
    // contains() tells them apart, so a first start logs no warning.
    if (!sites && defaults_->contains(Key::splitDomains)) {
        qCWarning(lcSettings) << "the stored split sites are not a list of texts; none are used";
    }
    splitDomains_ = acceptedSites(sites.value_or(QStringList()));
    alwaysOn_ = defaults_->boolean(Key::alwaysOn);
    connectOnLaunch_ = defaults_->boolean(Key::connectOnLaunch);
    // Only a Boolean hides the icon; any other stored kind counts as absent.
    const auto dock = defaults_->value(Key::showInDock);
    // A stored false gives false; an absent key, a text such as "no" or the number 0 gives true.
    showInDock_ = !dock || !dock->isBool() || dock->toBool();
    onboarded_ = defaults_->boolean(Key::onboarded);
    blockedBytesLifetime_ = storedCounter(Key::blockedBytesLifetime);
    nativeFailoverSequence_ = storedCounter(Key::nativeFailoverSequence);
    exitCountry_ =
        kit::ExitCountryCode::normalize(defaults_->string(Key::exitCountry).value_or(QString()));
}

std::optional<QString> AppSettings::localeRegion() {
    const QLocale::Territory territory = QLocale().territory();
    // The "C" locale, for one, has no territory.
    if (territory == QLocale::AnyTerritory) {
        return std::nullopt;
    }
    // Some regions have numeric codes ("419"); only a two-letter one is a country.
    const QString code = QLocale::territoryToCode(territory);
    // A code passes only if normalising leaves it unchanged. Empty is tested separately, because
    // an empty text could equal its own normalised form.
    if (code.isEmpty() || kit::ExitCountryCode::normalize(code) != code) {
        return std::nullopt;
    }
    return code;
}

qint64 AppSettings::storedCounter(const QString& key) const {
    // Only a JSON number counts; a text or a Boolean reads as absent.
    const auto stored = defaults_->value(key);
    // isDouble() is true for whole numbers too, as JSON has a single number type. Where number()
    // still gives nothing, the counter starts at 0.
    if (!stored || !stored->isDouble()) {
        return 0;
    }
    return defaults_->number(key).value_or(0);
}

// Both `field` and `value` fix T, so a setter must pass exactly the field's type.
template <typename T>
void AppSettings::assign(T& field, const T& value, const QString& key,
                         void (AppSettings::*changed)(), platform::Defaults::Write write) {
    // Compared before the assignment, after which the two would always be equal.
    const bool differs = field != value;
    field = value;
    defaults_->set(key, jsonOf(field), write);
    // Emitted last, so a slot that reads the getter or the store already meets the new value.
    if (differs) {
        emit(this->*changed)();
    }
}

void AppSettings::setSplitLocalDirect(bool value) {
    assign(splitLocalDirect_, value, Key::splitLocalDirect, &AppSettings::splitLocalDirectChanged);
}

void AppSettings::setCountry(const QString& value) {
    assign(country_, value, Key::country, &AppSettings::countryChanged);
}

void AppSettings::setSplitDomains(const QStringList& value) {
    // Filtering comes first, so the comparison is between accepted lists: adding only a repeated
    // or rejected site emits no signal.
    assign(splitDomains_, acceptedSites(value), Key::splitDomains,
           &AppSettings::splitDomainsChanged);
}

void AppSettings::modifySplitDomains(const std::function<void(QStringList&)>& edit) {
    // `edit` works on a copy. While it runs, splitDomains() still gives the old list, and a set
    // made from inside `edit` is overwritten by the copy afterwards.
    QStringList edited = splitDomains_;
    edit(edited);
    setSplitDomains(edited);
}

void AppSettings::setAlwaysOn(bool value) {
    assign(alwaysOn_, value, Key::alwaysOn, &AppSettings::alwaysOnChanged);
}

void AppSettings::setConnectOnLaunch(bool value) {
    assign(connectOnLaunch_, value, Key::connectOnLaunch, &AppSettings::connectOnLaunchChanged);
}

void AppSettings::setShowInDock(bool value) {
    assign(showInDock_, value, Key::showInDock, &AppSettings::showInDockChanged);
}

void AppSettings::setOnboarded(bool value) {
    assign(onboarded_, value, Key::onboarded, &AppSettings::onboardedChanged);
}

void AppSettings::setBlockedBytesLifetime(qint64 value) {
    // Only the write waits; the field and the signal change at once, so the getter can be ahead of
    // the store until the delay ends or flush() runs.
    assign(blockedBytesLifetime_, value, Key::blockedBytesLifetime,
           &AppSettings::blockedBytesLifetimeChanged, platform::Defaults::Write::soon);
}

void AppSettings::setNativeFailoverSequence(qint64 value) {
    // Written through: failovers are rare, and a sequence lost in a crash
    // would report the same events again.
    assign(nativeFailoverSequence_, value, Key::nativeFailoverSequence,
           &AppSettings::nativeFailoverSequenceChanged);
}

void AppSettings::setExitCountry(const QString& value) {
    assign(exitCountry_, value, Key::exitCountry, &AppSettings::exitCountryChanged);
}

kit::RoutingOptions AppSettings::routingOptions() const {
    return kit::RoutingOptions{
        .localCountry = offersLocalSites_ && splitLocalDirect_ ? effectiveCountry() : QString(),
        .splitDomains = splitDomains_,
        .apiBases = kit::AppConstants::apiBases(),
    };
}

QString AppSettings::effectiveCountry() const {
    // Worked out at each call and not stored. The device region never changes after construction,
    // so countryChanged() is the only signal that can mean a new result.
    return kit::HomeCountry::resolve(country_, deviceRegion_.value_or(QString()));
}

void AppSettings::resetAccountScopedValues() {
    // Going through the setters clears the stored copies too and tells listeners. The signals come
    // one by one: a slot on the first still sees the old exit country. Other settings, such as the
    // lifetime blocked-bytes counter, stay.
    setNativeFailoverSequence(0);
    setExitCountry(QString());
}

void AppSettings::flush() {
    defaults_->flush();
}

} // namespace tovani::app_core
