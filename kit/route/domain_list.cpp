/*
 * Reduces a typed site to its bare domain by stripping the parts around it in a fixed order, then
 * checks what remains.
 */
#include "kit/route/domain_list.h"

#include <algorithm>

namespace tovani::kit::DomainList {

namespace {

bool isDomainCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'-';
}

} // namespace

std::optional<QString> normalize(const QString& entry) {
    QString text = entry.trimmed().toLower();
    // The scheme goes first: cutting at "/" earlier would leave only "https:".
    if (text.startsWith(u"https://"))
        text.remove(0, 8);
    if (text.startsWith(u"http://"))
        text.remove(0, 7);

    const auto cutAt = [&text](const auto isSeparator) {
        const auto end = std::find_if(text.cbegin(), text.cend(), isSeparator);
        text.truncate(end - text.cbegin());
    };
    // For example, "*.example.com:443/path" becomes "*.example.com:443", then "*.example.com", and
    // finally "example.com".
    cutAt([](QChar c) { return c == u'/' || c == u'?' || c == u'#'; });
    cutAt([](QChar c) { return c == u':'; });

    if (text.startsWith(u"*."))
        text.remove(0, 2);
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first] == u'.')
        ++first;
    while (last > first && text[last - 1] == u'.')
        --last;
    text = text.sliced(first, last - first);

    // Letters outside ASCII are refused, so an international name passes only in its "xn--" form.
    if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), isDomainCharacter) ||
        !text.contains(u'.'))
        return std::nullopt;
    return text;
}

} // namespace tovani::kit::DomainList
