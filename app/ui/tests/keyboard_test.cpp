/*
 * Runs a table of screens through three tests: the Tab path with its focus ring, the press of each
 * control, and Escape. A Screen row names a view, the steps that bring it into one state, and the
 * stops expected on its Tab path. KeyboardTest::open() builds a new model and view from the row
 * and may run several times in one test, so it also resets what earlier presses left behind. The
 * rows' callbacks receive the fixture and judge a press by the model's recorded calls and opened
 * URLs, the backend's requests, the signal counters, or what the view shows.
 */
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "app/ui/devices/devices_sheet.h"
#include "app/ui/settings/about_info.h"
#include "app/ui/settings/launch_at_login.h"
#include "app/ui/signin/google_sign_in.h"
#include "app/ui/signin/sign_in_flow.h"
#include "app/ui/style/palette.h"
#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"
#include "dev/dev_backend.h"
#include "kit/api/app_constants.h"
#include "platform/desktop/xdg_autostart_login_item.h"
#include "platform/runtime/real_clock.h"

namespace tovani::ui::testing {
namespace {

// Paths the backend is given answers for, and whose requests are counted to see what a press sent.
const QString kDevices = QStringLiteral("/api/devices");
const QString kDelete = QStringLiteral("/api/devices/delete");
const QString kStart = QStringLiteral("/api/auth/email/start");

// Needed ahead of its definition: the rows hold functions that take the fixture, while the fixture
// takes a row as its parameter.
class KeyboardTest;

// A control on a screen's Tab path, and what pressing it does.
struct Stop {
    // The control's object name, which is also how the focus is recognised.
    const char* name;
    // Whether the press did its work. Null for a text field: Tab reaches it, but Space and Return
    // are its text's.
    std::function<bool(KeyboardTest&)> pressed;
    // Lies under a banner: its ring is drawn but not seen.
    bool covered = false;
    // The control that has the focus once the press did its work; null where the press leaves
    // it to the control or the view it opened.
    const char* focusAfter = nullptr;
    // A text field whose Return does `pressed` (its Space is its text's).
    bool field = false;
};

// A screen in one state, and its Tab path in reading order.
struct Screen {
    // Becomes the name of the test, so it has to be unique and made of letters and digits.
    const char* name;
    const char* view;
    // Not used for a view that is a window of its own, since that one is shown without a size.
    QSize size;
    // Puts the model into the state before the view shows.
    std::function<void(KeyboardTest&)> before;
    // Brings the shown view to the form under test.
    std::function<void(KeyboardTest&)> after;
    // The order matters: the first entry is where Tab must arrive from nothing focused, and after
    // the last one it must come back to the first.
    std::vector<Stop> stops;
    // What Escape does on the screen, and the control that has the focus after it; null where
    // Escape is not the screen's.
    std::function<bool(KeyboardTest&)> escaped = nullptr;
    const char* focusAfterEscape = nullptr;
    // The view is a window of its own (the tray panel).
    bool window = false;
};

// GoogleTest finds this by its name and argument type. Without it a failed test would print the
// row as raw bytes.
void PrintTo(const Screen& screen, std::ostream* out) {
    *out << screen.name;
}

// Every view from the keyboard alone: Tab visits each button, link, tab, switch and field in
// reading order and comes round again, Shift+Tab goes back, Space and Return each press the
// control Tab reached, once, and the control shows a ring while it has the focus, 3:1 against
// the pixels under it, in both colour schemes. Each press starts on a new model and view.
class KeyboardTest : public ::testing::TestWithParam<Screen> {
protected:
    void SetUp() override {
        // First of all, because the URLs below are built from the address the backend has once it
        // listens.
        ASSERT_TRUE(backend.listen());
        // Both addresses lead to the test's own backend, so the Google button can be pressed
        // without reaching the real service.
        GoogleSignInSettings settings;
        settings.clientId = QStringLiteral("tovani-desktop");
        settings.authorizationUrl =
            backend.baseUrl().resolved(QUrl(QStringLiteral("/oauth/authorize")));
        settings.tokenUrl = backend.baseUrl().resolved(QUrl(QStringLiteral("/oauth/token")));
        google = std::make_unique<GoogleSignIn>(settings, platform::RealClock::shared());
        // Hands out a plain pointer; the fixture stays the owner and has to take it back in
        // TearDown.
        GoogleSignIn::setShared(google.get());
        wasDark = Palette::shared().dark();
    }

    void TearDown() override {
        // The order follows who uses whom: the view goes before the model it was built on, and the
        // shared Google pointer is cleared before its object is destroyed.
        harness.reset();
        model.reset();
        GoogleSignIn::setShared(nullptr);
        google.reset();
        LaunchAtLogin::setLoginItem(nullptr);
        // The tests switch the scheme of a palette that outlives them.
        Palette::shared().setDark(wasDark);
    }

public:
    // A new model in the screen's state, and its view shown in the form under test.
    void open() {
        // The old view goes first, as it refers to the model that is replaced further down.
        harness.reset();
        // No login item yet.
        config = std::make_unique<QTemporaryDir>();
        // An ASSERT leaves just this function, not the test, which is why the tests call open()
        // inside ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(config->isValid());
        platform::XdgAutostartLoginItem::Options options;
        options.configFolder = config->path();
        // Autostart entries go into the temporary folder, so pressing the switch does not touch
        // the login items of whoever runs the tests.
        LaunchAtLogin::setLoginItem(std::make_shared<platform::XdgAutostartLoginItem>(options));
        model = std::make_unique<FakeCoreModel>(QList<QUrl>{backend.baseUrl()});
        // These requests are for something outside the shown view to answer, so counting the
        // signals is the way to see them.
        QObject::connect(model.get(), &CoreModel::settingsRequested,
                         [this] { ++settingsRequests; });
        QObject::connect(model.get(), &CoreModel::mainWindowRequested,
                         [this] { ++mainWindowRequests; });
        QObject::connect(model.get(), &CoreModel::quitRequested, [this] { ++quitRequests; });
        // One test opens the screen many times, and the stops compare with exactly one request.
        settingsRequests = mainWindowRequests = quitRequests = 0;
        const auto& screen = GetParam();
        // Runs while there is no harness yet, so this step may use the model and the backend but
        // not find(), click() or the other helpers that look into the view.
        if (screen.before) {
            screen.before(*this);
        }
        harness = std::make_unique<QuickHarness>(*model);
        // A window of its own is shown as it is; the other views are placed in the harness's
        // window at the row's size.
        if (screen.window) {
            ASSERT_NE(harness->showWindow(QString::fromLatin1(screen.view)), nullptr)
                << qPrintable(harness->errors());
        } else {
            ASSERT_NE(harness->show(QString::fromLatin1(screen.view), screen.size), nullptr)
                << qPrintable(harness->errors());
        }
        if (screen.after) {
            screen.after(*this);
        }
        // Images load, popups open, fades end.
        QTest::qWait(500);
        // Forgets what opening the screen sent, so that a count of one belongs to the press under
        // test.
        backend.clearRequests();
    }

    QQuickItem* find(const char* name) const { return harness->find(QString::fromLatin1(name)); }
    bool shown(const char* name) const { return QuickHarness::isShown(find(name)); }
    bool click(const char* name) {
        // Placed by its layout first: a list lays its rows out after they appear.
        QuickHarness::waitFor([&] { return shown(name); });
        QTest::qWait(50);
        return harness->click(find(name));
    }
    // Sends one key per character to the focused field, as a user would, so its validators and
    // handlers run. The conversion works for Latin-1 characters only; others would arrive as zero.
    void type(const char* field, const QString& text) {
        auto* item = find(field);
        ASSERT_NE(item, nullptr) << field;
        item->forceActiveFocus();
        for (const QChar character : text) {
            QTest::keyClick(harness->window(), character.toLatin1());
        }
    }
    // Sets the index directly, which leaves the focus alone; a click on the tab could move it and
    // change where the Tab path begins.
    void chooseTab(int index) {
        find("settingsTabs")->setProperty("currentIndex", index);
        QuickHarness::settle();
    }
    int currentTab() const { return find("settingsView")->property("currentTab").toInt(); }
    // The first object of type T in the shown view (a view's state object), also in what a
    // loader loaded.
    template <typename T> T* object() const {
        return objectIn<T>(harness->window()->contentItem());
    }
    // Looks at the item's own QObject children, then goes down through the visual children. Items
    // made by a loader are found that way even where they are not QObject children of the item
    // they appear in. The result is the first match in depth, or null.
    template <typename T> static T* objectIn(QQuickItem* item) {
        if (auto* found = item->findChild<T*>(QString(), Qt::FindDirectChildrenOnly)) {
            return found;
        }
        for (auto* child : item->childItems()) {
            if (auto* found = objectIn<T>(child)) {
                return found;
            }
        }
        return nullptr;
    }
    // Choose is also the answer when the view has no SignInFlow.
    SignInFlow::Mode signInMode() const {
        auto* flow = object<SignInFlow>();
        return flow ? flow->mode() : SignInFlow::Choose;
    }
    // False without a flow, so waiting on it also waits for the sign-in view to be there.
    bool signInSettled() const {
        auto* flow = object<SignInFlow>();
        return flow && !flow->working();
    }
    // Requests on `path` since the view was ready.
    qsizetype requestsOn(const QString& path) const { return backend.requests(path).size(); }
    // Compares the whole list: one more URL opened by the same press fails too.
    bool opened(const QUrl& url) const { return model->workspace.openedURLs() == QList<QUrl>{url}; }
    // Looks at the scheme alone, so the stops do not depend on the address or the subject of the
    // mail.
    bool openedMail() const {
        return model->workspace.openedURLs().size() == 1 &&
               model->workspace.openedURLs().first().scheme() == QStringLiteral("mailto");
    }

    QQuickItem* focused() const { return harness->window()->activeFocusItem(); }
    QString focusedName() const {
        auto* item = focused();
        if (!item) {
            return QStringLiteral("(nothing)");
        }
        return item->objectName().isEmpty() ? QStringLiteral("(%1)").arg(QString::fromLatin1(
                                                  item->metaObject()->className()))
                                            : item->objectName();
    }
    // Qt reports Shift+Tab as a key of its own, Backtab with the Shift modifier.
    void tab(bool forward = true) {
        QTest::keyClick(harness->window(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                        forward ? Qt::NoModifier : Qt::ShiftModifier);
    }
    // Tabs until the control named `name` has the focus.
    void tabTo(const char* name) {
        const QString wanted = QString::fromLatin1(name);
        // Bounded, so a control that Tab never reaches ends in the failed check below and not in
        // an endless loop. With the focus already there, no key is sent.
        for (int step = 0; step < 20 && focusedName() != wanted; ++step) {
            tab();
            QuickHarness::settle();
        }
        ASSERT_EQ(focusedName(), wanted);
    }
    // The shown screen with no ring: a field that took the focus as the view opened gives it
    // up for the picture and gets it back.
    QImage withoutRing() {
        QQuickItem* had = focused();
        // Just the case of a focused control that draws a ring needs the detour; otherwise the
        // screen is already free of one.
        const bool ringed = had && ringOf(had);
        if (ringed) {
            had->setFocus(false);
            QuickHarness::settle();
        }
        const QImage picture = harness->grab();
        if (ringed) {
            // The Tab test counts its first steps from the focus it finds, so the field must have
            // it again after the picture.
            had->forceActiveFocus(Qt::OtherFocusReason);
            QuickHarness::settle();
        }
        return picture;
    }

    // The focus ring drawn for `control`, or null.
    static QQuickItem* ringOf(QQuickItem* control) {
        // Accepts null so that the result of find() or focused() can be passed on unchecked.
        if (!control) {
            return nullptr;
        }
        // Searches below the control, in depth, because the ring may sit inside its background or
        // another inner item.
        for (auto* child : control->childItems()) {
            if (child->objectName() == QStringLiteral("focusRing")) {
                return child;
            }
            if (auto* found = ringOf(child)) {
                return found;
            }
        }
        return nullptr;
    }

    // Every shown text of the window with some text, popups included.
    static void shownTexts(QQuickItem* item, QList<QQuickItem*>& texts) {
        // Children take part in their parent's opacity, so an item at 0 hides its whole branch.
        if (!item || !item->isVisible() || item->opacity() == 0) {
            return;
        }
        if (item->inherits("QQuickText") && !QuickHarness::text(item).trimmed().isEmpty()) {
            texts << item;
        }
        for (auto* child : item->childItems()) {
            shownTexts(child, texts);
        }
    }
    // Where a text's lines are drawn in the scene: its box less its padding, at its alignment.
    static QRectF paintedRect(QQuickItem* text) {
        // The text type is private to Qt, so its measures are read as properties by name.
        const auto number = [&](const char* name) {
            return text->property(name).toReal();
        };
        // The size of the drawn lines, which can be much smaller than the item a layout has
        // stretched.
        const qreal width = number("contentWidth");
        const qreal height = number("contentHeight");
        const qreal roomX = text->width() - number("leftPadding") - number("rightPadding");
        const qreal roomY = text->height() - number("topPadding") - number("bottomPadding");
        // The effective alignment takes mirroring for right-to-left layouts into account, which
        // the plain property does not.
        const int across = text->property("effectiveHorizontalAlignment").toInt();
        const int down = text->property("verticalAlignment").toInt();
        const qreal x = number("leftPadding") + (across == Qt::AlignRight     ? roomX - width
                                                 : across == Qt::AlignHCenter ? (roomX - width) / 2
                                                                              : 0);
        const qreal y = number("topPadding") + (down == Qt::AlignBottom    ? roomY - height
                                                : down == Qt::AlignVCenter ? (roomY - height) / 2
                                                                           : 0);
        return text->mapRectToScene(QRectF(x, y, width, height));
    }
    // Walks up from the item, starting with the item itself, so a control also holds itself.
    static bool holds(QQuickItem* control, QQuickItem* item) {
        for (auto* it = item; it; it = it->parentItem()) {
            if (it == control) {
                return true;
            }
        }
        return false;
    }
    // The texts outside `control` that its ring lies over or touches.
    QStringList textsUnder(QQuickItem* ring, QQuickItem* control) const {
        // Grown by one on each side because QRectF::intersects is false for rectangles that merely
        // share an edge, and touching is meant to count.
        const QRectF area = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()))
                                .adjusted(-1, -1, 1, 1);
        QList<QQuickItem*> texts;
        shownTexts(harness->window()->contentItem()->parentItem(), texts);
        QStringList covered;
        for (auto* text : texts) {
            // A control's own label may lie inside its ring, so texts it holds are left out.
            if (!holds(control, text) && paintedRect(text).intersects(area)) {
                covered << QuickHarness::text(text);
            }
        }
        return covered;
    }

    // The ring's pixels in `focused` that `plain` (the same screen with nothing focused) does
    // not have, and the lowest contrast of the ring's colour to what lies under them in `plain`.
    struct RingPixels {
        // Must be read together with the contrast: with no ring pixel found, the contrast below
        // keeps its starting value and would look perfect.
        int count = 0;
        // Starts at the highest ratio there is, black on white, so the first pixel found can only
        // lower it.
        double lowestContrast = 21;
    };
    static RingPixels ringPixels(QQuickItem* ring, const QImage& focused, const QImage& plain) {
        const QColor colour = Palette::shared().focusRing();
        // Allows 8 steps per channel for rounding in the grabbed picture. Pixels at the ring's
        // edge that are blended further than that do not count as ring.
        const auto close = [&](QColor pixel) {
            return std::abs(pixel.red() - colour.red()) <= 8 &&
                   std::abs(pixel.green() - colour.green()) <= 8 &&
                   std::abs(pixel.blue() - colour.blue()) <= 8;
        };
        // The picture is in device pixels and the items are not: at a ratio of 2, a ring 100 wide
        // covers 200 pixels.
        const qreal scale = focused.devicePixelRatio();
        // Cut to the picture, since a ring may reach past the window's edge and a pixel outside
        // must not be asked for.
        const QRect area =
            QRectF(ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height())).topLeft() *
                       scale,
                   QSizeF(ring->width(), ring->height()) * scale)
                .toAlignedRect()
                .intersected(focused.rect());
        RingPixels result;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor pixel = focused.pixelColor(x, y);
                const QColor under = plain.pixelColor(x, y);
                // A pixel that had the same colour before the focus came is part of the screen,
                // not of the ring.
                if (!close(pixel) || pixel == under) {
                    continue;
                }
                ++result.count;
                // Measured against the pixel as it was without the ring, so a ring across two
                // backgrounds is judged by the worse one.
                result.lowestContrast =
                    std::min(result.lowestContrast, Palette::contrastRatio(colour, under));
            }
        }
        return result;
    }

    // Members are destroyed from the last to the first: the harness goes before the model, and the
    // model before the backend it talks to. Keep that order when adding one.
    std::unique_ptr<QTemporaryDir> config;
    dev::DevBackend backend;
    std::unique_ptr<GoogleSignIn> google;
    std::unique_ptr<FakeCoreModel> model;
    std::unique_ptr<QuickHarness> harness;
    // Counted since the last open().
    int settingsRequests = 0;
    int mainWindowRequests = 0;
    int quitRequests = 0;
    bool wasDark = false;
};

// Compares the controls visited with the row's stops, once per colour scheme, and looks at the
// ring on the way. A single view is used for each scheme.
TEST_P(KeyboardTest, TabVisitsEveryControlInReadingOrderWithAVisibleRing) {
    const auto& screen = GetParam();
    const auto count = screen.stops.size();
    const auto name = [&](std::size_t index) {
        // The index wraps, so name(count) is the first stop again.
        return QString::fromLatin1(screen.stops[index % count].name);
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set before the view is made, so it appears in this scheme from the beginning.
        Palette::shared().setDark(dark);
        ASSERT_NO_FATAL_FAILURE(open());
        // The picture each ring is compared with; it is taken once, so nothing but the focus
        // should change on the screen during the round.
        const QImage plain = withoutRing();

        // From nothing focused the first Tab reaches the first control; from a field that holds
        // the focus, Tab goes on from there.
        std::size_t tabs = 1;
        // With 4 stops and the focus on index 1, (4 - 1) % 4 = 3 presses lead over 2 and 3 to 0. A
        // focus already on index 0 needs none.
        for (std::size_t index = 0; index < count; ++index) {
            if (focusedName() == name(index)) {
                tabs = (count - index) % count;
            }
        }
        for (std::size_t step = 0; step < tabs; ++step) {
            tab();
        }
        QuickHarness::settle();
        ASSERT_EQ(focusedName(), name(0));

        // Gets one name more than there are stops, because the round has to end where it began.
        QStringList visited{focusedName()};
        for (std::size_t step = 1; step <= count; ++step) {
            const auto& stop = screen.stops[(step - 1) % count];
            // With the focus somewhere unexpected there is no ring worth checking; the comparison
            // of the lists below reports that case.
            if (visited.last() == QString::fromLatin1(stop.name)) {
                auto* ring = ringOf(focused());
                ASSERT_NE(ring, nullptr) << stop.name;
                EXPECT_TRUE(QuickHarness::isShown(ring)) << stop.name;
                EXPECT_EQ(textsUnder(ring, focused()), QStringList()) << stop.name;
                // The ring has to leave the control the focus came from, and no other stop may
                // show one.
                for (const auto& other : screen.stops) {
                    if (&other != &stop) {
                        EXPECT_FALSE(QuickHarness::isShown(ringOf(find(other.name))))
                            << other.name << " while " << stop.name << " has the focus";
                    }
                }
                // A banner hides the pixels here, so for such a stop the ring's own state is what
                // can be checked.
                if (!stop.covered) {
                    const auto pixels = ringPixels(ring, harness->grab(), plain);
                    // At least about half of the ring's outline is drawn.
                    EXPECT_GE(pixels.count, int(ring->width() + ring->height())) << stop.name;
                    // The lowest value counts, so one stretch of the ring over a poor background
                    // is enough to fail.
                    EXPECT_GE(pixels.lowestContrast, 3.0) << stop.name;
                }
            }
            tab();
            QuickHarness::settle();
            visited << focusedName();
        }
        QStringList expected;
        // Names from the first to the last, and the first once more.
        for (std::size_t step = 0; step <= count; ++step) {
            expected << name(step);
        }
        EXPECT_EQ(visited, expected);

        // Shift+Tab walks back from the first to the last, and on.
        QStringList back;
        QStringList reversed;
        // The round above ended on the first stop, so going back gives count - 1 first and 0 last:
        // with 4 stops, 3, 2, 1, 0.
        for (std::size_t step = 1; step <= count; ++step) {
            tab(false);
            QuickHarness::settle();
            back << focusedName();
            reversed << name(count - step);
        }
        EXPECT_EQ(back, reversed);
    }
}

// After the press the focus is where the press leaves the user: on the control, on the one that
// takes its place, or on the control that opened a closed alert or sheet; the next Tab always
// reaches a control that is shown.
TEST_P(KeyboardTest, SpaceAndReturnPressTheFocusedControlOnce) {
    const auto& screen = GetParam();
    for (const auto& stop : screen.stops) {
        // A text field keeps Space and Return for itself and has no effect to wait for.
        if (!stop.pressed) {
            continue;
        }
        // A field that acts on Return is not pressed with Space, which it would take as a
        // character.
        const auto keys = stop.field ? std::vector<int>{Qt::Key_Return}
                                     : std::vector<int>{Qt::Key_Space, Qt::Key_Return};
        for (const int key : keys) {
            SCOPED_TRACE(QStringLiteral("%1, %2")
                             .arg(QString::fromLatin1(stop.name),
                                  key == Qt::Key_Space ? u"Space" : u"Return")
                             .toStdString());
            // Each key gets a screen of its own, because the press before may have closed it or
            // changed the model.
            ASSERT_NO_FATAL_FAILURE(open());
            const QString name = QString::fromLatin1(stop.name);
            // One press more than there are stops is enough to get round, wherever the focus
            // starts.
            for (std::size_t step = 0; step <= screen.stops.size() && focusedName() != name;
                 ++step) {
                tab();
                QuickHarness::settle();
            }
            ASSERT_EQ(focusedName(), name);
            // The signal is named as text because the control's class is known to QML alone. A
            // text field reports Return as accepted, a button as clicked.
            QSignalSpy clicked(focused(), stop.field ? SIGNAL(accepted()) : SIGNAL(clicked()));
            // An invalid spy would stay at zero, so a control without that signal is reported here
            // and not as a press that did nothing.
            ASSERT_TRUE(clicked.isValid());

            QTest::keyClick(harness->window(), Qt::Key(key));
            // Some effects take time, such as an answer from the backend or a dialog that fades,
            // so the result is waited for.
            EXPECT_TRUE(QuickHarness::waitFor([&] { return stop.pressed(*this); }));
            // The effect alone could hide a key that was handled twice, for example by the control
            // and by a shortcut.
            EXPECT_EQ(clicked.count(), 1);
            if (stop.focusAfter) {
                EXPECT_TRUE(QuickHarness::waitFor([&] {
                    return focusedName() == QString::fromLatin1(stop.focusAfter);
                })) << "the focus is on "
                    << qPrintable(focusedName());
            }
            QuickHarness::settle();
            // A press that destroys its own control can leave the focus nowhere useful; one more
            // Tab shows whether the user can still go on.
            tab();
            QuickHarness::settle();
            auto* next = focused();
            // Null means the focus was lost altogether, so it is checked before the item is used.
            EXPECT_TRUE(next && next->activeFocusOnTab() && QuickHarness::isShown(next))
                << "Tab after the press went to " << qPrintable(focusedName());
        }
    }
}

// Escape closes what is on top, with nothing focused yet or from its first control, and gives
// the focus back to the control that opened it.
TEST_P(KeyboardTest, EscapeClosesTheTopLayerAndGivesTheFocusBack) {
    const auto& screen = GetParam();
    // The row says nothing about Escape, so there is nothing to test.
    if (!screen.escaped) {
        return;
    }
    // Without a Tab, Escape must work right after opening; with one, the focus is on a control
    // that could take the key for itself.
    for (const int tabs : {0, 1}) {
        SCOPED_TRACE(tabs == 0 ? "as opened" : "from its first control");
        ASSERT_NO_FATAL_FAILURE(open());
        for (int step = 0; step < tabs; ++step) {
            tab();
            QuickHarness::settle();
        }
        QTest::keyClick(harness->window(), Qt::Key_Escape);
        EXPECT_TRUE(QuickHarness::waitFor([&] { return screen.escaped(*this); }));
        if (screen.focusAfterEscape) {
            EXPECT_TRUE(QuickHarness::waitFor([&] {
                return focusedName() == QString::fromLatin1(screen.focusAfterEscape);
            })) << "the focus is on "
                << qPrintable(focusedName());
        }
    }
}

// The shared steps of the screens.
void signedIn(KeyboardTest& test) {
    // These steps serve as `before` or `after` in the rows, or are called from other steps.
    test.model->signIn();
}
// Ready but without an account, and not marked as onboarded, so the root view shows the
// introduction.
void signedOut(KeyboardTest& test) {
    test.model->updateReady(true);
}
void atSignIn(KeyboardTest& test) {
    test.model->updateReady(true);
    // Marks the introduction as seen, which leads straight to the sign-in view.
    test.model->settings().setOnboarded(true);
}
void toEmailForm(KeyboardTest& test) {
    // The answer is prepared before the form can send anything; both the send and the resend
    // button ask this path.
    test.backend.script(kStart, dev::Answer::json(200, {{"ok", true}}));
    ASSERT_TRUE(test.click("emailChoiceButton"));
    test.type("emailField", QStringLiteral("ada@example.com"));
}
void toCodeForm(KeyboardTest& test) {
    // A failed ASSERT inside the nested step would return from that step alone, so it is passed on
    // here.
    ASSERT_NO_FATAL_FAILURE(toEmailForm(test));
    ASSERT_TRUE(test.click("sendCodeButton"));
    // The form changing is not enough: the request must be over too, or the buttons could still be
    // waiting for it when the test starts.
    ASSERT_TRUE(QuickHarness::waitFor(
        [&] { return test.signInMode() == SignInFlow::Code && test.signInSettled(); }));
}
void devicesListed(KeyboardTest& test) {
    signedIn(test);
    // Two devices, this computer and another one, so there are two rows with a remove button each,
    // numbered from 0.
    test.backend.script(
        kDevices,
        dev::Answer::json(200, {{"limit", 3},
                                {"devices", QJsonArray{QJsonObject{{"device_id", "this-machine-id"},
                                                                   {"name", "Linux PC"},
                                                                   {"current", true},
                                                                   {"active", true}},
                                                       QJsonObject{{"device_id", "phone-id"},
                                                                   {"name", "Phone"},
                                                                   {"current", false},
                                                                   {"active", true}}}}}));
    test.backend.script(kDelete, dev::Answer::json(200, {{"ok", true}}));
}
void withDevices(KeyboardTest& test) {
    devicesListed(test);
    test.model->setShowDevices(true);
}
void listed(KeyboardTest& test) {
    // Waits for the button of the second row, because the data can be there before the list has
    // made its rows.
    ASSERT_TRUE(QuickHarness::waitFor([&] {
        auto* sheet = test.object<DevicesSheet>();
        return sheet && sheet->hasList() && test.shown("deviceRemoveButton1");
    }));
}
void inSettings(KeyboardTest& test) {
    test.model->signIn();
    // Start values opposite to what the presses must give: this one has to become true, and
    // showInDock below it false. A press without effect therefore cannot pass.
    test.model->settings().setConnectOnLaunch(false);
    test.model->settings().setShowInDock(true);
    test.model->settings().setSplitDomains({QStringLiteral("a.example.com")});
}

// The tab bar leads the Tab path of each settings page. The numbers are positions in the tab bar,
// the same ones chooseTab() takes.
const std::vector<Stop> kTabs{
    {"tabGeneral",
     [](KeyboardTest& t) {
         return t.currentTab() == 0;
     }},
    {"tabConnection",
     [](KeyboardTest& t) {
         return t.currentTab() == 1;
     }},
    {"tabAccount",
     [](KeyboardTest& t) {
         return t.currentTab() == 2;
     }},
    {"tabAbout",
     [](KeyboardTest& t) {
         return t.currentTab() == 3;
     }},
};

// Works on a copy, so the pages do not add to each other's path.
std::vector<Stop> withTabs(std::initializer_list<Stop> page) {
    std::vector<Stop> stops = kTabs;
    stops.insert(stops.end(), page);
    return stops;
}

// Both halves matter: the site is stored, and the field is empty and ready for the next one.
bool siteAdded(KeyboardTest& t) {
    return t.model->settings().splitDomains().contains(QStringLiteral("b.example.com")) &&
           t.find("splitAddField")->property("text").toString().isEmpty();
}

// Compares the path alone, so the stop does not depend on the host.
const Stop kTerms{"termsLink", [](KeyboardTest& t) {
                      return t.model->workspace.openedURLs().size() == 1 &&
                             t.model->workspace.openedURLs().first().path() ==
                                 QStringLiteral("/terms/");
                  }};
const Stop kPrivacy{"privacyLink", [](KeyboardTest& t) {
                        return t.model->workspace.openedURLs().size() == 1 &&
                               t.model->workspace.openedURLs().first().path() ==
                                   QStringLiteral("/privacy/");
                    }};

// homeWithApproval() refers to these by position, so a change of order has to be followed there.
const std::vector<Stop> kHomeStops{
    {"settingsButton",
     [](KeyboardTest& t) {
         return t.settingsRequests == 1;
     }},
    {"connectButton",
     [](KeyboardTest& t) {
         return t.model->calls == QStringList{QStringLiteral("connect")};
     }},
    {"devicesLink",
     [](KeyboardTest& t) {
         return t.model->showDevices();
     }},
    {"supportLink",
     [](KeyboardTest& t) {
         return t.openedMail();
     }},
};

// The banner lies over the devices and support links.
std::vector<Stop> homeWithApproval() {
    auto stops = kHomeStops;
    // Positions 2 and 3 are devicesLink and supportLink.
    stops[2].covered = stops[3].covered = true;
    // The banner's button comes after the screen's own controls on the Tab path.
    stops.push_back({"approvalOpenSettings", [](KeyboardTest& t) {
                         return t.model->approvalSettingsOpened == 1;
                     }});
    return stops;
}

bool alertGone(const KeyboardTest& t) {
    return t.model->alertKind() == CoreModel::NoAlert;
}

// The button only asks; the row for the dialog tests what confirming does.
bool removeAsked(const KeyboardTest& t) {
    return t.shown("deviceRemoveMessage");
}

bool sheetClosed(const KeyboardTest& t) {
    return !t.model->showDevices();
}

// The first button tries again, the second just closes; each has to take the alert away as well.
const std::vector<Stop> kAlertStops{
    {"alertPrimaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls == QStringList{QStringLiteral("connect")};
     }},
    {"alertSecondaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls.isEmpty();
     }},
};

// A refusal offers only OK, which connects nothing.
const std::vector<Stop> kRefusalStops{
    {"alertPrimaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls.isEmpty();
     }},
};

// The kill switch's alert: Connect, turning Always on off, or putting it off.
const std::vector<Stop> kKillSwitchStops{
    {"alertPrimaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls == QStringList{QStringLiteral("connect")};
     }},
    {"alertSecondaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls == QStringList{QStringLiteral("setAlwaysOn(false)")};
     }},
    {"alertTertiaryButton",
     [](KeyboardTest& t) {
         return alertGone(t) && t.model->calls.isEmpty();
     }},
};

// The alert of a failed connect started from the connect button: either answer gives the
// focus back to the button.
std::vector<Stop> alertFromConnect() {
    // Same buttons and effects, with the place for the focus added to each copy.
    auto stops = kAlertStops;
    for (auto& stop : stops) {
        stop.focusAfter = "connectButton";
    }
    return stops;
}

const std::vector<Stop> kTrayLinks{
    {"panelOpenApp",
     [](KeyboardTest& t) {
         return t.mainWindowRequests == 1;
     }},
    {"panelSettings",
     [](KeyboardTest& t) {
         return t.settingsRequests == 1;
     }},
    {"panelQuit",
     [](KeyboardTest& t) {
         return t.quitRequests == 1;
     }},
};

// The panel is a window, so closing it shows in the window's visibility.
bool panelClosed(KeyboardTest& t) {
    return !t.harness->window()->isVisible();
}

// The panel differs between signed in and signed out just in its first control; the links below
// stay the same.
std::vector<Stop> tray(Stop first) {
    std::vector<Stop> stops{std::move(first)};
    stops.insert(stops.end(), kTrayLinks.begin(), kTrayLinks.end());
    return stops;
}

// Built from the lists above, which must stay ahead of it: objects of one file are initialized in
// the order they are written. The values follow the order of Screen's fields, and a row may stop
// early where the defaults will do.
const Screen kScreens[] = {
    {"Home", "RootView", {420, 640}, signedIn, nullptr, kHomeStops},
    {"HomeWithApprovalBanner",
     "RootView",
     {420, 640},
     [](KeyboardTest& t) {
         t.model->signIn();
         t.model->updateNeedsApproval(true);
     },
     nullptr,
     homeWithApproval()},
    {"AlertOverHome",
     "RootView",
     {420, 640},
     [](KeyboardTest& t) {
         t.model->signIn();
         t.model->setAlert(app_core::AppAlert::connectFailed(false));
     },
     nullptr,
     kAlertStops},
    {"RefusalAlertOverHome",
     "RootView",
     {420, 640},
     [](KeyboardTest& t) {
         t.model->signIn();
         t.model->setAlert(app_core::AppAlert::refused({1001, false, true, {}}));
     },
     nullptr,
     kRefusalStops},
    {"KillSwitchAlertOverHome",
     "RootView",
     {420, 640},
     [](KeyboardTest& t) {
         t.model->signIn();
         // The alert reports this state, so both are set together.
         t.model->updateKillSwitchHolds(true);
         t.model->setAlert(app_core::AppAlert::killSwitchHolds());
     },
     nullptr,
     kKillSwitchStops},
    {"AlertOverDevicesSheet",
     "RootView",
     {420, 640},
     [](KeyboardTest& t) {
         // Sheet and alert are open at once, and the stops name the alert's buttons alone: Tab
         // must not get into the sheet behind it.
         withDevices(t);
         t.model->setAlert(app_core::AppAlert::connectFailed(false));
     },
     nullptr,
     kAlertStops},
    {"AlertFromConnectButton",
     "RootView",
     {420, 640},
     signedIn,
     [](KeyboardTest& t) {
         // The focus has to be on the button before the alert opens, or there would be nothing to
         // give it back to.
         ASSERT_NO_FATAL_FAILURE(t.tabTo("connectButton"));
         t.model->setAlert(app_core::AppAlert::connectFailed(false));
         ASSERT_TRUE(QuickHarness::waitFor([&] { return t.shown("alertPrimaryButton"); }));
     },
     alertFromConnect(),
     alertGone,
     "connectButton"},
    {"DevicesSheet",
     "RootView",
     {420, 640},
     withDevices,
     listed,
     {
         {"sheetCloseButton", sheetClosed},
         {"deviceRemoveButton0", removeAsked},
         {"deviceRemoveButton1", removeAsked},
     }},
    {"DevicesSheetFromTheLink",
     "RootView",
     {420, 640},
     devicesListed,
     [](KeyboardTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.tabTo("devicesLink"));
         // Opened with a key and not through the model, so that the link is what had the focus
         // when the sheet came.
         QTest::keyClick(t.harness->window(), Qt::Key_Return);
         ASSERT_NO_FATAL_FAILURE(listed(t));
     },
     {
         {"sheetCloseButton", sheetClosed, false, "devicesLink"},
         {"deviceRemoveButton0", removeAsked},
         {"deviceRemoveButton1", removeAsked},
     },
     sheetClosed,
     "devicesLink"},
    // Asked from the keyboard: cancelling gives the focus back to the remove button.
    {"DeviceRemoveDialog",
     "RootView",
     {420, 640},
     withDevices,
     [](KeyboardTest& t) {
         ASSERT_NO_FATAL_FAILURE(listed(t));
         // The second row is used, so the row number in focusAfter shows that the focus went back
         // to the right one.
         ASSERT_NO_FATAL_FAILURE(t.tabTo("deviceRemoveButton1"));
         QTest::keyClick(t.harness->window(), Qt::Key_Return);
         ASSERT_TRUE(QuickHarness::waitFor([&] { return t.shown("deviceRemoveMessage"); }));
     },
     {
         // The list comes back with a row in the removed one's place (the backend lists it).
         {"deviceRemoveConfirmButton",
          [](KeyboardTest& t) {
              // A removal is done when it was sent once, the list was asked for again once, and
              // the sheet has finished loading. The list request made on opening was cleared by
              // open(), so it does not count here.
              auto* sheet = t.object<DevicesSheet>();
              return t.requestsOn(kDelete) == 1 && t.requestsOn(kDevices) == 1 && sheet &&
                     !sheet->loading();
          },
          false, "deviceRemoveButton1"},
         {"deviceRemoveCancelButton",
          [](KeyboardTest& t) { return !t.shown("deviceRemoveMessage"); }, false,
          "deviceRemoveButton1"},
     },
     [](KeyboardTest& t) { return !t.shown("deviceRemoveMessage") && t.model->showDevices(); },
     "deviceRemoveButton1"},
    {"Onboarding",
     "RootView",
     {420, 640},
     signedOut,
     nullptr,
     {
         {"onboardingSkipButton",
          [](KeyboardTest& t) {
              return t.shown("signInView");
          }},
         {"onboardingNextButton",
          [](KeyboardTest& t) {
              // The slides count from 0, so the first press leads to 1.
              return t.find("onboardingView")->property("page").toInt() == 1;
          }},
     }},
    // The last slide's button leads to the sign-in view.
    {"OnboardingLastSlide",
     "RootView",
     {420, 640},
     signedOut,
     [](KeyboardTest& t) { t.find("onboardingView")->setProperty("page", 2); },
     {
         {"onboardingSkipButton",
          [](KeyboardTest& t) {
              return t.shown("signInView");
          }},
         {"onboardingNextButton",
          [](KeyboardTest& t) {
              return t.shown("signInView");
          }},
     }},
    {"SignInChoice",
     "RootView",
     {420, 640},
     atSignIn,
     nullptr,
     {
         {"emailChoiceButton",
          [](KeyboardTest& t) {
              return t.signInMode() == SignInFlow::Email;
          }},
         {"googleButton",
          [](KeyboardTest& t) {
              // The path comes from the address given in SetUp. The rest of the URL is not
              // compared, since a sign-in adds its own query to it.
              return t.model->workspace.openedURLs().size() == 1 &&
                     t.model->workspace.openedURLs().first().path() ==
                         QStringLiteral("/oauth/authorize");
          }},
         kTerms,
         kPrivacy,
     }},
    {"SignInEmail",
     "RootView",
     {420, 640},
     atSignIn,
     toEmailForm,
     {
         {"emailField", nullptr},
         {"sendCodeButton",
          [](KeyboardTest& t) {
              // Reached because toEmailForm() prepared the answer and typed an address.
              return t.signInMode() == SignInFlow::Code;
          }},
         {"emailBackButton",
          [](KeyboardTest& t) {
              return t.signInMode() == SignInFlow::Choose;
          }},
         kTerms,
         kPrivacy,
     }},
    // The confirm button waits for six digits, and the sixth sends the code itself.
    {"SignInCode",
     "RootView",
     {420, 640},
     atSignIn,
     toCodeForm,
     {
         {"codeField", nullptr},
         {"resendButton",
          [](KeyboardTest& t) {
              // The first code was sent by toCodeForm() and cleared by open(), so the one request
              // left is the resend.
              return t.requestsOn(kStart) == 1;
          }},
         {"changeEmailButton",
          [](KeyboardTest& t) {
              return t.signInMode() == SignInFlow::Email;
          }},
         kTerms,
         kPrivacy,
     }},
    {"GeneralSettings",
     "SettingsView",
     {520, 440},
     inSettings,
     nullptr,
     withTabs({
         {"launchAtLoginSwitch",
          [](KeyboardTest& t) {
              // The switch and the login item behind it must agree; a switch that merely looks
              // turned on would fail the second half.
              return t.find("generalSettings")->property("launchAtLogin").toBool() &&
                     LaunchAtLogin::loginItem().status() == platform::LoginItem::Status::enabled;
          }},
         {"connectOnLaunchSwitch",
          [](KeyboardTest& t) {
              return t.model->settings().connectOnLaunch();
          }},
         {"showInDockSwitch",
          [](KeyboardTest& t) {
              return !t.model->settings().showInDock();
          }},
         {"alwaysOnSwitch",
          [](KeyboardTest& t) {
              return t.model->calls == QStringList{QStringLiteral("setAlwaysOn(false)")};
          }},
     })},
    // A removed site hands the focus to the next one, the last to the field; an added site
    // leaves it in the field, whether Return or the add button added it.
    {"ConnectionSettings",
     "SettingsView",
     {520, 440},
     [](KeyboardTest& t) {
         inSettings(t);
         // Replaces the single site of inSettings() with two, so that removing the first leaves a
         // neighbour to take the focus.
         t.model->settings().setSplitDomains(
             {QStringLiteral("a.example.com"), QStringLiteral("c.example.com")});
     },
     [](KeyboardTest& t) {
         t.chooseTab(1);
         // Leaves both text and focus in the field, which the add button needs. The Tab test
         // therefore starts at index 6 of 8 and presses (8 - 6) % 8 = 2 times to reach the first
         // tab.
         t.type("splitAddField", QStringLiteral("b.example.com"));
     },
     withTabs({
         {"splitRemove_a.example.com",
          [](KeyboardTest& t) {
              return t.model->settings().splitDomains() ==
                     QStringList{QStringLiteral("c.example.com")};
          },
          false, "splitRemove_c.example.com"},
         {"splitRemove_c.example.com",
          [](KeyboardTest& t) {
              // The site still typed in the field was not added, so just the other stored one
              // remains.
              return t.model->settings().splitDomains() ==
                     QStringList{QStringLiteral("a.example.com")};
          },
          false, "splitAddField"},
         {"splitAddField", siteAdded, false, "splitAddField", true},
         {"splitAddButton", siteAdded, false, "splitAddField"},
     })},
    {"AccountSettings",
     "SettingsView",
     {520, 440},
     inSettings,
     [](KeyboardTest& t) { t.chooseTab(2); },
     withTabs({
         {"accountDevicesButton",
          [](KeyboardTest& t) {
              // The sheet belongs to the main window, so besides asking for the sheet the button
              // has to bring that window up.
              return t.model->showDevices() && t.mainWindowRequests == 1;
          }},
         {"logoutButton",
          [](KeyboardTest& t) {
              return t.shown("logoutAlertContent");
          }},
         {"deleteAccountButton",
          [](KeyboardTest& t) {
              return t.shown("deleteAlertContent");
          }},
     })},
    {"AboutSettings",
     "SettingsView",
     {520, 440},
     inSettings,
     [](KeyboardTest& t) { t.chooseTab(3); },
     withTabs({
         {"aboutSupportButton",
          [](KeyboardTest& t) {
              return t.openedMail();
          }},
         {"aboutTermsLink",
          [](KeyboardTest& t) {
              // The full address is compared with the application's constant, unlike on the
              // sign-in form.
              return t.opened(kit::AppConstants::termsURL());
          }},
         {"aboutPrivacyLink",
          [](KeyboardTest& t) {
              return t.opened(kit::AppConstants::privacyURL());
          }},
         {"aboutRateLink",
          [](KeyboardTest& t) {
              return t.opened(AboutInfo::ratingURL());
          }},
     })},
    // Asked from the keyboard: cancelling gives the focus back to the button that asked.
    {"LogoutAlert",
     "SettingsView",
     {520, 440},
     inSettings,
     [](KeyboardTest& t) {
         t.chooseTab(2);
         // The button must have the focus before it is pressed, as cancelling and Escape are
         // expected to return there.
         ASSERT_NO_FATAL_FAILURE(t.tabTo("logoutButton"));
         QTest::keyClick(t.harness->window(), Qt::Key_Return);
         ASSERT_TRUE(QuickHarness::waitFor([&] { return t.shown("logoutAlertContent"); }));
     },
     {
         {"logoutAlertConfirm",
          [](KeyboardTest& t) {
              return t.model->calls == QStringList{QStringLiteral("signOut")};
          }},
         {"logoutAlertCancel", [](KeyboardTest& t) { return !t.shown("logoutAlertContent"); },
          false, "logoutButton"},
     },
     [](KeyboardTest& t) { return !t.shown("logoutAlertContent"); },
     "logoutButton"},
    {"TraySignedIn",
     "TrayPanel",
     {},
     signedIn,
     nullptr,
     tray({"panelPowerButton",
           [](KeyboardTest& t) {
               // Signed in and disconnected, so the power button connects.
               return t.model->calls == QStringList{QStringLiteral("connect")};
           }}),
     panelClosed,
     nullptr,
     true},
    {"TraySignedOut",
     "TrayPanel",
     {},
     signedOut,
     nullptr,
     tray({"panelSignInButton",
           [](KeyboardTest& t) {
               // The panel has no form of its own for this; signing in happens in the main window.
               return t.mainWindowRequests == 1;
           }}),
     panelClosed,
     nullptr,
     true},
};

INSTANTIATE_TEST_SUITE_P(Screens, KeyboardTest, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             // The row's name completes the test's name, so a single screen can be
                             // picked with a filter.
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tovani::ui::testing
