/*
 * Checks how systemModelName() reads and cleans the product_name file in the folder it is given.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/os/system_info.h"

namespace tovani::platform {
namespace {

TEST(SystemInfoTest, TheModelNameIsTheFirmwaresProductNameTrimmed) {
    QTemporaryDir folder;
    // The folder is still empty, so this covers the missing file.
    EXPECT_EQ(systemModelName(folder.path()), QString());

    // The third row passes its length, 7 + 1 + 7 = 15, to keep the zero byte inside; the name must
    // end there.
    const struct {
        QByteArray content;
        const char* name;
    } cases[] = {
        {"MacBookPro18,3\n", "MacBookPro18,3"},
        {"  ThinkPad X1 Carbon Gen 9 \n", "ThinkPad X1 Carbon Gen 9"},
        {QByteArray("Mac14,2\0garbage", 15), "Mac14,2"},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        QFile file(folder.filePath(QStringLiteral("product_name")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        EXPECT_EQ(systemModelName(folder.path()), QString::fromLatin1(c.name)) << c.name;
    }
}

} // namespace
} // namespace tovani::platform
