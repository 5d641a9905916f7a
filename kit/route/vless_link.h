#pragma once

#include <QMap>
#include <QString>

#include <exception>
#include <optional>

namespace tovani::kit {

// One connection link, scheme "://" user id "@" host ":" port "?" query "#" name, cut into its
// parts. Lenient: only a text whose structure cannot be read at all is refused; whether the
// parts make a usable server is for the caller to decide.
class VlessLink {
public:
    // The link cannot be read (its one case: malformed). Carries no detail.
    class ParseError : public std::exception {
    public:
        const char* what() const noexcept override { return "malformed link"; }
    };

    static constexpr int defaultPort = 443;

    // Throws ParseError.
    explicit VlessLink(const QString& text);
    // Nothing when the link is malformed.
    static std::optional<VlessLink> parse(const QString& text);

    // The input without surrounding white space, query and fragment included.
    const QString& raw() const { return m_raw; }
    // Lower-cased; may be empty.
    const QString& scheme() const { return m_scheme; }
    // Verbatim text before the last "@" of the authority; empty without one.
    const QString& uuid() const { return m_uuid; }
    // Percent-decoded, lower-cased, IPv6 without brackets; may be empty.
    const QString& host() const { return m_host; }
    // 0...65535; 443 when the link names none.
    int port() const { return m_port; }
    const QMap<QString, QString>& query() const { return m_query; }

    // The "security" parameter (even when empty), else "reality"; lower-cased.
    QString security() const;
    // The "type" parameter, else "network", else "tcp"; lower-cased.
    QString network() const;

    // Query parameters ("+" is a space, percent escapes decoded where valid); a later
    // repetition of a key wins.
    static QMap<QString, QString> parseQuery(QStringView text);

    friend bool operator==(const VlessLink&, const VlessLink&) = default;

private:
    VlessLink() = default;

    QString m_raw;
    QString m_scheme;
    QString m_uuid;
    QString m_host;
    int m_port = defaultPort;
    QMap<QString, QString> m_query;
};

// Decodes percent escapes; nothing when a "%" lacks two hexadecimal digits or the decoded bytes
// are not valid UTF-8.
std::optional<QString> removingPercentEncoding(QStringView text);

} // namespace tovani::kit
