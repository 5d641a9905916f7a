/*
 * Draws the registered screen states without a visible window and saves them as pictures. The rows
 * are collected before main() starts, by static RenderRows objects in other files. For each row
 * and scheme main() sets the palette, prepares a fake model, shows the view, runs the row's
 * action, waits and grabs the image. A failed picture is reported and counted but does not stop
 * the rest; the exit code is then 1.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>

#include <cstdio>

#include "app/shell/engine_setup.h"
#include "app/ui/style/palette.h"
#include "app/ui/render/render_rows.h"
#include "app/ui/testing/quick_harness.h"

using namespace tovani::ui;

namespace tovani::ui::render {

RenderRows::RenderRows(std::initializer_list<RenderRow> rows) {
    all().insert(all().end(), rows);
}

// The list is made on first use, so it exists however early a static RenderRows in another file is
// built. A plain static member could still be unconstructed then.
std::vector<RenderRow>& RenderRows::all() {
    static std::vector<RenderRow> rows;
    return rows;
}

} // namespace tovani::ui::render

// Writes one PNG per row and colour scheme into the folder given (default ./renders).
int main(int argc, char** argv) {
    // Must come before QApplication, which reads the variable when it is built. A platform set by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    prepareQuick();
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a PNG of every screen state, light and dark, into a folder."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Where the pictures go (default: ./renders)."),
                                 QStringLiteral("[folder]"));
    // Prints the help or an unknown-option error and ends the program itself in those cases.
    parser.process(application);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        std::fprintf(stderr, "tovani-render: one folder at most\n\n%s",
                     qPrintable(parser.helpText()));
        return 2;
    }
    const QString folder = positional.value(0, QStringLiteral("renders"));
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "Cannot create %s\n", qPrintable(folder));
        return 1;
    }

    int failures = 0;
    for (const auto& row : render::RenderRows::all()) {
        for (const bool dark : {false, true}) {
            // The palette is shared by the whole process, so it is set before the view is built.
            Palette::shared().setDark(dark);
            // New for each picture, so nothing carries over from the last one. Declared before the
            // harness, the model is destroyed after it, as it must outlive the QML engine.
            testing::FakeCoreModel model;
            if (row.setUp) {
                row.setUp(model);
            }
            testing::QuickHarness harness(model);
            if (!harness.show(row.view, row.size)) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(row.name),
                             qPrintable(harness.errors()));
                ++failures;
                continue;
            }
            if (row.act) {
                row.act(harness);
            }
            // Let images load, popups open and animations take their first step.
            QElapsedTimer timer;
            timer.start();
            testing::QuickHarness::waitFor([&] { return timer.elapsed() > 400; }, 1000);
            // Both parts are filled in one pass, so a "%2" inside a row's name would stay as it
            // is. The .png ending tells save() which format to write.
            const auto path = QDir(folder).filePath(
                QStringLiteral("%1-%2.png").arg(row.name, dark ? u"dark" : u"light"));
            if (!harness.grab().save(path)) {
                std::fprintf(stderr, "Cannot write %s\n", qPrintable(path));
                ++failures;
            }
        }
    }
    std::printf("%zu states written to %s\n", render::RenderRows::all().size() * 2,
                qPrintable(QDir(folder).absolutePath()));
    return failures == 0 ? 0 : 1;
}
