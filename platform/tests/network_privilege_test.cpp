/*
 * Checks which paths untrustedProgramReason accepts as programs to be given network privilege, and
 * that fileGrantsNetworkPrivilege finds none on an ordinary system program.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/netext/linux/network_privilege.h"

using namespace tovani::platform;

TEST(NetworkPrivilege, OnlyFilesNoUserButRootCanChangeMayReceiveIt) {
    QTemporaryDir folder;
    const auto own = folder.filePath(QStringLiteral("engine"));
    QFile file(own);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto link = folder.filePath(QStringLiteral("sh"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sh"), link));
    struct Case {
        const char* what;
        QString path;
        bool trusted;
    };
    const std::vector<Case> cases{
        {"a system program", QStringLiteral("/bin/sh"), true},
        {"a link to one (judged by its target)", link, true},
        // Either the file is the user's own, or (for root) the temporary folder is writable by all.
        {"a file in a temporary folder", own, false},
        {"a folder", QStringLiteral("/usr/bin"), false},
        {"nothing", folder.filePath(QStringLiteral("none")), false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto reason = untrustedProgramReason(entry.path);
        // No reason means that the path is accepted, hence the negation; the text is printed when
        // a path is refused against expectation.
        EXPECT_EQ(!reason, entry.trusted) << (reason ? reason->toStdString() : std::string());
    }
    // Being fit for the privilege is not the same as having it: /bin/sh is accepted above and
    // still grants none.
    EXPECT_FALSE(fileGrantsNetworkPrivilege(QStringLiteral("/bin/sh")));
}
