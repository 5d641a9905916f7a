#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include "platform/netext/linux/network_privilege.h"

namespace tovani::testing {

// Keeps the tests away from the machine's own tunnel owner folder (the one the
// privileged install makes). A provider a test starts with network privilege
// on the host, as root, shares that folder: it would take the lock from the
// machine's live tunnel, and lift that tunnel's set-up as leftovers of its
// user. There this names, for everything the test program starts, a folder of
// the run's own that stays missing instead: as on a machine without the
// privileged part, no provider then opens a folder, reads or changes the
// host's network. A namespace of a test's own has its own rule (a private
// runtime folder), and a run in it does not get this folder.
//
// After each test the guard checks that the folder is still named and still
// missing: a test that changed either would let later providers reach the
// machine's folder or its network.
class NetworkOwnerGuard : public ::testing::EmptyTestEventListener {
public:
    static constexpr const char* kVariable = "TOVANI_NETWORK_OWNER_FOLDER";

    // Whether a provider this process starts would share the host's folder,
    // the rule the provider itself follows.
    static bool needed() {
        return platform::processHasNetworkPrivilege() && platform::inInitialUserNamespace();
    }

    // The folder named for this process's providers, or empty where none is needed.
    static const QString& folder() {
        static const QString path = []() -> QString {
            if (!needed()) {
                return {};
            }
            static const QTemporaryDir run;
            if (!run.isValid()) {
                qFatal("no temporary folder for the tests' tunnel owner folder: %s",
                       qPrintable(run.errorString()));
            }
            return run.filePath(QStringLiteral("owner"));
        }();
        return path;
    }

    // Names the folder for everything this process starts, and checks it after each test.
    static void install() {
        if (folder().isEmpty()) {
            return;
        }
        qputenv(kVariable, QFile::encodeName(folder()));
        ::testing::UnitTest::GetInstance()->listeners().Append(new NetworkOwnerGuard);
    }

    // Why the tests' providers could reach the machine's folder now, or empty.
    static QString problem() {
        if (qEnvironmentVariable(kVariable) != folder()) {
            return QStringLiteral("%1 no longer names %2 but \"%3\"")
                .arg(QLatin1String(kVariable), folder(), qEnvironmentVariable(kVariable));
        }
        if (QFileInfo::exists(folder())) {
            return QStringLiteral("%1 was made; it must stay missing").arg(folder());
        }
        return {};
    }

    // Fails the test that changed it, and puts it back for the next ones.
    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto found = problem();
        EXPECT_TRUE(found.isEmpty())
            << "the providers of later tests would reach the machine's tunnel owner folder: "
            << found.toStdString();
        if (!found.isEmpty()) {
            QDir(folder()).removeRecursively();
            qputenv(kVariable, QFile::encodeName(folder()));
        }
    }
};

} // namespace tovani::testing
