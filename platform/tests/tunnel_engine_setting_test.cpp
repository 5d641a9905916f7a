#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/netext/linux/tunnel_engine_setting.h"

using tovani::platform::TunnelEngineSetting;
using Kind = TunnelEngineSetting::Kind;

TEST(TunnelEngineSetting, NamesAnEngineOnlyWhenOneCanRun) {
    QTemporaryDir folder;
    const auto plainFile = folder.filePath(QStringLiteral("xray"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.close();
    const auto plain = plainFile.toUtf8();
    struct Case {
        const char* value;
        Kind kind;
        const char* program;
    };
    const std::vector<Case> cases{
        {"simulate", Kind::simulate, ""},
        {" simulate ", Kind::simulate, ""},
        {"/bin/sh", Kind::program, "/bin/sh"},
        {"sh", Kind::program, "/usr/bin/sh"},
        {"/nonexistent/xray", Kind::missing, ""},
        {plain.constData(), Kind::missing, ""},
        {"/tmp", Kind::missing, ""},
        {"no-such-engine-anywhere", Kind::missing, ""},
    };
    for (const auto& entry : cases) {
        const auto setting = TunnelEngineSetting::fromValue(QString::fromUtf8(entry.value));
        EXPECT_EQ(setting.kind, entry.kind) << entry.value;
        EXPECT_EQ(setting.isAvailable(), entry.kind != Kind::missing) << entry.value;
        if (entry.kind == Kind::program) {
            EXPECT_EQ(QFileInfo(setting.program).canonicalFilePath(),
                      QFileInfo(QString::fromUtf8(entry.program)).canonicalFilePath())
                << entry.value;
        }
        if (entry.kind == Kind::missing) {
            EXPECT_TRUE(setting.problem.contains(QStringLiteral("TOVANI_ENGINE"))) << entry.value;
        }
    }
}

TEST(TunnelEngineSetting, UnsetMeansTheXrayProgramInPath) {
    QTemporaryDir withEngine;
    QTemporaryDir withoutEngine;
    const auto engine = withEngine.filePath(QStringLiteral("xray"));
    QFile file(engine);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    file.close();
    const auto savedPath = qgetenv("PATH");
    struct Case {
        QString path;
        QString value;
        Kind kind;
    };
    const std::vector<Case> cases{
        {withEngine.path(), {}, Kind::program},
        {withEngine.path(), QStringLiteral("  "), Kind::program},
        {withoutEngine.path(), {}, Kind::missing},
    };
    for (const auto& entry : cases) {
        qputenv("PATH", entry.path.toUtf8());
        const auto setting = TunnelEngineSetting::fromValue(entry.value);
        EXPECT_EQ(setting.kind, entry.kind) << entry.path.toStdString();
        if (entry.kind == Kind::program) {
            EXPECT_EQ(setting.program, engine);
        } else {
            EXPECT_TRUE(setting.problem.contains(QStringLiteral("xray")));
        }
    }
    qputenv("PATH", savedPath);
}
