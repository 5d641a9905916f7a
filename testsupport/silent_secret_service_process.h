#pragma once

#include <gtest/gtest.h>

#include <QProcess>

namespace tovani::testing {

// The tovani-silent-secret-service program on the session bus: it takes every
// secret service call and answers none until told to answer or stopped. Test
// programs that use it define TOVANI_SILENT_SECRET_SERVICE as its path.
class SilentSecretServiceProcess {
public:
    ~SilentSecretServiceProcess() { stop(); }

    // `arguments`: see the program (--answer-set-up).
    void start(const QStringList& arguments = {}) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TOVANI_SILENT_SECRET_SERVICE), arguments);
        ASSERT_TRUE(process_.waitForReadyRead(10'000)) << "the silent secret service did not start";
        ASSERT_EQ(process_.readLine().trimmed(), "ready");
    }

    // From now on every call, pending or new, gets an error reply.
    void answer() {
        process_.write("answer\n");
        process_.waitForBytesWritten(10'000);
    }

    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10'000);
        }
    }

private:
    QProcess process_;
};

} // namespace tovani::testing
