/*
 * Exercises the devices sheet from its first request to the removal of a device, against a
 * development backend whose answers are scripted for each test. The view tests click through the
 * shown sheet, then compare its texts, the requests the backend received and the calls recorded by
 * the fake model; the last test drives the sheet's state object alone. Answers must be scripted
 * before the step that asks for them, and delayed ones keep a loading state open long enough to be
 * seen. Waits end on the last effect of a step, so that the counts checked after them are final.
 */
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <string>

#include "app/ui/devices/devices_sheet.h"
#include "app/ui/style/localized.h"
#include "app/ui/style/palette.h"
#include "app/ui/tests/backend_quick_test.h"
#include "platform/testing/virtual_clock.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;

const QString kDevices = QStringLiteral("/api/devices");
const QString kDelete = QStringLiteral("/api/devices/delete");

// Without a creation time the key is left out altogether, rather than sent as null.
QJsonObject device(const char* id, const char* name, bool current, bool active,
                   std::optional<double> createdAt) {
    QJsonObject object{{"device_id", id}, {"name", name}, {"current", current}, {"active", active}};
    if (createdAt) {
        object.insert(QStringLiteral("created_at"), *createdAt);
    }
    return object;
}

dev::Answer listAnswer(qint64 limit, const QJsonArray& devices) {
    return dev::Answer::json(200, {{"limit", limit}, {"devices", devices}});
}

// Each entry covers a case of its own: this computer, inactive; another device without a date; and
// one with an empty name, whose title has to come from its id.
const QJsonArray kThree{
    device("this-machine-id", "Linux PC", true, false, 1'700'000'000),
    device("phone-id", "iPhone 15", false, true, std::nullopt),
    device("0123456789abcdef", "", false, true, 1'700'000'000),
};

class DevicesViewTest : public BackendQuickTest {
protected:
    // Signed in before any view is shown, so that the first load already carries the session's
    // token.
    DevicesViewTest() { model.signIn(); }

    // Null until a view that holds the state object is shown, which is why listed() tests it
    // first.
    DevicesSheet* sheet() const { return object<DevicesSheet>(); }
    QQuickItem* row(int index) const { return find(QStringLiteral("deviceRow%1").arg(index)); }
    // The text of the item named `objectName` inside `parent`.
    static QString textIn(QQuickItem* parent, const char* objectName) {
        return QuickHarness::text(
            parent ? parent->findChild<QQuickItem*>(QString::fromLatin1(objectName)) : nullptr);
    }
    // Having a list is not enough: the sheet can hold one while a newer load is still running.
    bool listed() const { return sheet() && sheet()->hasList() && !sheet()->loading(); }

    // Clicks the button named `objectName` once the list's layout has placed it.
    bool clickPlaced(const QString& objectName) {
        // A click goes to a position, so it must wait until the layout stops moving the button.
        // The place has to be the same in two polls running: the first sight of a button at
        // 300,120 only records it, and the next one at 300,120 accepts it. A missing item resets
        // the place to -1,-1, so the count starts over.
        QPointF last(-1, -1);
        QuickHarness::waitFor([&] {
            auto* item = find(objectName);
            const QPointF place = item ? item->mapToScene({0, 0}) : QPointF(-1, -1);
            const bool still = item && place == last && QuickHarness::isShown(item);
            last = place;
            return still;
        });
        // The wait's own result is dropped; whether the click worked is what the caller learns.
        return click(objectName);
    }
};

TEST_F(DevicesViewTest, OpensLoadingThenListsTheDevicesInTheirOrder) {
    // The delay keeps the load open while the progress indicator is checked.
    backend.script(kDevices, listAnswer(5, kThree).after(300ms));
    show(QStringLiteral("DevicesView"), {400, 460});
    EXPECT_TRUE(shown(QStringLiteral("devicesProgress")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));

    EXPECT_FALSE(shown(QStringLiteral("devicesProgress")));
    EXPECT_EQ(textOf(QStringLiteral("devicesLimit")),
              localized(QStringLiteral("devicesAllowed"), {{QStringLiteral("limit"), "5"}}));
    EXPECT_EQ(textIn(row(0), "deviceTitle"), QStringLiteral("Linux PC"));
    EXPECT_EQ(textIn(row(1), "deviceTitle"), QStringLiteral("iPhone 15"));
    // An empty name gives the first eight characters of the id and an ellipsis.
    EXPECT_EQ(textIn(row(2), "deviceTitle"), QStringLiteral("01234567\u2026"));
    EXPECT_EQ(row(3), nullptr);

    // This computer, inactive, with its date; the phone has no date.
    EXPECT_TRUE(
        QuickHarness::isShown(row(0)->findChild<QQuickItem*>(QStringLiteral("deviceThis"))));
    EXPECT_EQ(textIn(row(0), "deviceStatus"), localized(QStringLiteral("deviceInactive")));
    // Only the separator before the date is compared, not the date's wording.
    EXPECT_TRUE(textIn(row(0), "deviceCreated").startsWith(QStringLiteral("\u00b7 ")));
    EXPECT_FALSE(
        QuickHarness::isShown(row(1)->findChild<QQuickItem*>(QStringLiteral("deviceThis"))));
    EXPECT_EQ(textIn(row(1), "deviceStatus"), localized(QStringLiteral("deviceActive")));
    EXPECT_FALSE(
        QuickHarness::isShown(row(1)->findChild<QQuickItem*>(QStringLiteral("deviceCreated"))));
    EXPECT_FALSE(shown(QStringLiteral("devicesEmpty")));

    // Opening the sheet loads once, with the token of the signed-in model.
    ASSERT_EQ(backend.requests(kDevices).size(), 1);
    EXPECT_EQ(backend.requests(kDevices).first().header("Authorization"),
              QByteArray("Bearer token-1"));
}

TEST_F(DevicesViewTest, EmptyListShowsTheLimitAndTheEmptyText) {
    backend.script(kDevices, listAnswer(1, {}));
    show(QStringLiteral("DevicesView"), {400, 460});
    // An answer with no devices still counts as a list, unlike a failed load.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));
    EXPECT_TRUE(shown(QStringLiteral("devicesLimit")));
    EXPECT_TRUE(shown(QStringLiteral("devicesEmpty")));
}

TEST_F(DevicesViewTest, FailedLoadOffersARetry) {
    backend.script(kDevices, dev::Answer::json(500, {}));
    show(QStringLiteral("DevicesView"), {400, 460});
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesError")); }));
    EXPECT_FALSE(shown(QStringLiteral("devicesList")));

    // Replaces the failing answer before the retry asks again; the delay leaves time to see the
    // progress return.
    backend.script(kDevices, listAnswer(3, kThree).after(300ms));
    // The app's own outlined button, across the sheet.
    auto* retry = find(QStringLiteral("devicesRetryButton"));
    ASSERT_NE(retry, nullptr);
    // The class name of a QML type carries a generated suffix, so only its beginning can be
    // compared.
    EXPECT_TRUE(QString::fromLatin1(retry->metaObject()->className())
                    .startsWith(QStringLiteral("SecondaryButtonStyle")))
        << retry->metaObject()->className();
    ASSERT_TRUE(clickPlaced(QStringLiteral("devicesRetryButton")));
    EXPECT_TRUE(shown(QStringLiteral("devicesProgress")));
    EXPECT_FALSE(shown(QStringLiteral("devicesError")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));
    EXPECT_TRUE(shown(QStringLiteral("devicesList")));
}

TEST_F(DevicesViewTest, RemovingAnotherDeviceReloadsThenSyncs) {
    backend.script(kDevices, listAnswer(3, kThree));
    backend.script(kDelete, dev::Answer::json(200, {{"ok", true}}));
    show(QStringLiteral("DevicesView"), {400, 460});
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));

    // The button's number is the row's index in the answer: 1 is the phone, which is not this
    // computer.
    ASSERT_TRUE(clickPlaced(QStringLiteral("deviceRemoveButton1")));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return shown(QStringLiteral("deviceRemoveMessage")); }));
    EXPECT_EQ(textOf(QStringLiteral("deviceRemoveMessage")),
              localized(QStringLiteral("deviceRemoveBody")));
    // Scripted before the confirmation, because the reload follows the deletion without another
    // click.
    const QJsonArray remaining{kThree[0], kThree[2]};
    backend.script(kDevices, listAnswer(3, remaining));
    ASSERT_TRUE(click(QStringLiteral("deviceRemoveConfirmButton")));
    // The sync comes last, after the reload, so the request counts below can be checked at once.
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return model.calls.contains(QStringLiteral("sync(true)")); }));

    ASSERT_EQ(backend.requests(kDelete).size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(backend.requests(kDelete).first().body)
                  .object()
                  .value(QStringLiteral("device_id"))
                  .toString(),
              QStringLiteral("phone-id"));
    // The load on opening and the reload after the removal.
    EXPECT_EQ(backend.requests(kDevices).size(), 2);
    // The whole list of calls is compared: one sync, and no sign-out for a device other than this
    // one.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("sync(true)")});
    EXPECT_EQ(sheet()->devices().size(), 2);
    EXPECT_FALSE(shown(QStringLiteral("deviceRemoveMessage")));
}

TEST_F(DevicesViewTest, RefusedRemovalChangesNothing) {
    backend.script(kDevices, listAnswer(3, kThree));
    // The refusal is in the body: the status is 200, so the sheet has to read "ok" and not just
    // the status.
    backend.script(kDelete, dev::Answer::json(200, {{"ok", false}}));
    show(QStringLiteral("DevicesView"), {400, 460});
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));
    ASSERT_TRUE(clickPlaced(QStringLiteral("deviceRemoveButton1")));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return shown(QStringLiteral("deviceRemoveMessage")); }));
    ASSERT_TRUE(click(QStringLiteral("deviceRemoveConfirmButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return backend.requests(kDelete).size() == 1; }));
    settle();
    // That nothing happens cannot be waited for, so the condition is never met and the 100 ms run
    // out, time in which a wrong reload or call would show up.
    QuickHarness::waitFor([] { return false; }, 100);
    EXPECT_EQ(backend.requests(kDevices).size(), 1);
    EXPECT_TRUE(model.calls.isEmpty());
    EXPECT_EQ(sheet()->devices().size(), 3);
}

TEST_F(DevicesViewTest, RemovingThisComputerClosesTheSheetAndSignsOut) {
    backend.script(kDevices, listAnswer(3, kThree));
    backend.script(kDelete, dev::Answer::json(200, {{"ok", true}}));
    auto* view = show(QStringLiteral("DevicesView"), {400, 460});
    // The signal is declared in QML and has no C++ member to point to, hence the connection by
    // name. The spy must exist before the removal that emits it.
    QSignalSpy closed(view, SIGNAL(closeRequested()));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));

    ASSERT_TRUE(clickPlaced(QStringLiteral("deviceRemoveButton0")));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return shown(QStringLiteral("deviceRemoveMessage")); }));
    EXPECT_EQ(textOf(QStringLiteral("deviceRemoveMessage")),
              localized(QStringLiteral("deviceRemoveCurrentBody")));
    // Cancel closes the dialog and removes nothing.
    ASSERT_TRUE(click(QStringLiteral("deviceRemoveCancelButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !sheet()->confirming(); }));
    // Checked before the second attempt, whose own request would hide one sent by the cancelled
    // dialog.
    EXPECT_TRUE(backend.requests(kDelete).isEmpty());

    ASSERT_TRUE(clickPlaced(QStringLiteral("deviceRemoveButton0")));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return shown(QStringLiteral("deviceRemoveMessage")); }));
    ASSERT_TRUE(click(QStringLiteral("deviceRemoveConfirmButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("signOut")});
    // Still the load on opening alone: with this computer gone there is no list to fetch again.
    EXPECT_EQ(backend.requests(kDevices).size(), 1);
}

TEST_F(DevicesViewTest, EscapeClosesTheSheetOfTheRootView) {
    backend.script(kDevices, listAnswer(3, kThree));
    show(QStringLiteral("RootView"));
    model.setShowDevices(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));
    // The sheet is 400 by 460, centred in the window.
    auto* view = find(QStringLiteral("devicesView"));
    EXPECT_EQ(view->size(), QSizeF(400, 460));
    // Centred at 10,90 with a size of 400 by 460 means a window of 420 by 640: (420 - 400) / 2 =
    // 10 and (640 - 460) / 2 = 90.
    EXPECT_EQ(view->mapToScene({0, 0}), QPointF(10, 90));
    key(Qt::Key_Escape);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.showDevices(); }));
}

// Escape answers the removal question with "Cancel", for this computer and another alike: the
// question closes, nothing is removed, and the sheet stays for the next Escape.
TEST_F(DevicesViewTest, EscapeCancelsTheRemovalQuestionBeforeTheSheet) {
    backend.script(kDevices, listAnswer(3, kThree));
    show(QStringLiteral("RootView"));
    model.setShowDevices(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return listed(); }));
    // Row 0 is this computer and row 1 another device; the second round also shows that the sheet
    // can ask again after a cancel.
    for (const int index : {0, 1}) {
        ASSERT_TRUE(clickPlaced(QStringLiteral("deviceRemoveButton%1").arg(index))) << index;
        ASSERT_TRUE(QuickHarness::waitFor([&] {
            return shown(QStringLiteral("deviceRemoveTitle"));
        })) << index;
        key(Qt::Key_Escape);
        EXPECT_TRUE(QuickHarness::waitFor([&] {
            return !shown(QStringLiteral("deviceRemoveTitle"));
        })) << index;
        // Lets the key's effects finish, so that a sheet closing late along with the question
        // would be noticed.
        settle();
        EXPECT_FALSE(sheet()->confirming()) << index;
        EXPECT_TRUE(model.showDevices()) << index;
    }
    EXPECT_TRUE(backend.requests(kDelete).isEmpty());
    EXPECT_TRUE(model.calls.isEmpty());
    // With no question open, the same key now reaches the sheet.
    key(Qt::Key_Escape);
    EXPECT_TRUE(QuickHarness::waitFor([&] { return !model.showDevices(); }));
}

// The sheet and an alert each draw an edge that stands 3:1 out of the dimmed window beside it,
// in both schemes, at the window's top (over the sky tint) and lower down: the dark panels'
// fills alone hardly differ from the dimmed window.
TEST_F(DevicesViewTest, SheetsAndAlertsStandOutOfTheDimmedWindow) {
    backend.script(kDevices, listAnswer(3, kThree));
    const struct {
        const char* what;
        std::function<void()> open;
        const char* panel;
        // How many parents lie between the named item and the one that draws the edge: none for
        // the sheet, two for the alert.
        int up;
    } rows[] = {
        {"devices sheet", [&] { model.setShowDevices(true); }, "devicesBackground", 0},
        {"alert", [&] { model.setAlert(app_core::AppAlert::sessionExpired()); }, "alertDialog", 2},
    };
    auto& palette = Palette::shared();
    const bool wasDark = palette.dark();
    for (const auto& row : rows) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (dark ? ", dark" : ", light"));
            // Set before the view is shown, so each round draws the window in its own scheme.
            palette.setDark(dark);
            model.signIn();
            show(QStringLiteral("RootView"));
            row.open();
            ASSERT_TRUE(
                QuickHarness::waitFor([&] { return shown(QString::fromLatin1(row.panel)); }));
            settle();
            QQuickItem* panel = find(QString::fromLatin1(row.panel));
            for (int step = 0; step < row.up; ++step) {
                panel = panel->parentItem();
            }
            const QImage picture = harness.grab().convertToFormat(QImage::Format_RGB32);
            const QRectF rect =
                panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
            // Two heights on the left and right give four samples a round, 16 over both panels and
            // both schemes.
            for (const qreal y : {rect.top() + 40, rect.center().y()}) {
                for (const bool left : {true, false}) {
                    EXPECT_GE(edgeContrast(picture, *panel, y, left), 3.0)
                        << (left ? "left" : "right") << " edge at " << y;
                }
            }
            // Both are closed whichever was opened, so the next round starts with neither over the
            // window.
            model.setShowDevices(false);
            model.dismissAlert();
        }
    }
    palette.setDark(wasDark);
}

// Overlapping loads: only a newer answer replaces an older one, and only the
// newest load ends the loading state.
TEST(DevicesSheetTest, ANewerLoadWinsOverAStaleOne) {
    // The backend's delays run on this clock and end only when the test advances it, so the order
    // of the answers does not depend on the machine's speed.
    platform::VirtualClock clock;
    dev::DevBackend backend(clock);
    ASSERT_TRUE(backend.listen());
    FakeCoreModel model({backend.baseUrl()});
    model.signIn();

    struct Case {
        const char* name;
        dev::Answer older;
        dev::Answer newer;
    };
    const QList<Case> cases{
        {"stale failure", dev::Answer::json(500, {}).after(2s), listAnswer(3, kThree)},
        {"stale list", listAnswer(1, {}).after(2s), listAnswer(3, kThree)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicesSheet sheet;
        sheet.setCore(&model);
        // The queued answers go out in the order of the requests: the first load gets the older
        // one, the second the newer.
        backend.enqueue(kDevices, c.older);
        backend.enqueue(kDevices, c.newer);
        sheet.startLoad();
        // The second load may start only when the backend holds the first one's answer; otherwise
        // the two requests could arrive in the other order and swap their answers.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return backend.waitingAnswers() == 1; }));
        sheet.startLoad();
        // The newer answer has no delay, so loading ends while the older one is still held back.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return !sheet.loading(); }));
        ASSERT_TRUE(sheet.hasList());
        EXPECT_EQ(sheet.list()->devices.size(), 3);

        // Now the stale answer goes out, to a sheet that already shows the newer list.
        clock.advance(2s);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return backend.waitingAnswers() == 0; }));
        // Leaves time for the stale answer to arrive after the backend has sent it; without the
        // pause the checks could pass before the sheet has seen it.
        QuickHarness::waitFor([] { return false; }, 100);
        EXPECT_TRUE(sheet.hasList());
        EXPECT_EQ(sheet.list()->devices.size(), 3);
        EXPECT_FALSE(sheet.failed());
        EXPECT_FALSE(sheet.loading());
    }

    // The older load answering first does not end the newer one's loading.
    DevicesSheet sheet;
    sheet.setCore(&model);
    // At 1 s the older answer brings an empty list, at 2 s the newer one brings three devices.
    backend.enqueue(kDevices, listAnswer(1, {}).after(1s));
    backend.enqueue(kDevices, listAnswer(3, kThree).after(2s));
    sheet.startLoad();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return backend.waitingAnswers() == 1; }));
    sheet.startLoad();
    // Both requests must be waiting before the clock moves: a second one arriving after the first
    // advance would be due at 3 s, and the two steps of 1 s would never release it.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return backend.waitingAnswers() == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return sheet.hasList(); }));
    // The older list is taken, since nothing newer has come yet, but the newest load is still open
    // and keeps the sheet loading.
    EXPECT_TRUE(sheet.loading());
    clock.advance(1s);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !sheet.loading(); }));
    // The newer answer has replaced the empty list shown in between.
    EXPECT_EQ(sheet.list()->devices.size(), 3);
}

} // namespace
} // namespace tovani::ui::testing
