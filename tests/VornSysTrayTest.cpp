/*
 * Checks the tray component against a fake notification area that logs each icon request as text
 * and lets a test play clicks. A tray owns its fake and is itself owned by a form, so the logs are
 * shared pointers that can still be read after both are gone. TrayTest builds the trays and keeps
 * a raw pointer to the latest fake. Loaded has to run before the icon is added and before a
 * minimise can hide the form. Hiding comes after the form's own handling of the minimise, so tests
 * run the pending events before they look.
 */
#include "controls/VornSysTray.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the notification area was asked, one line per request: "add <icon> <tip>",
// "modify <icon> <tip>", "delete".
using TRequestLog = std::vector<std::string>;

// Icons are told apart by cache key, not by colour. Two calls with the same colour give different
// keys, while copies of one icon share a key.
QIcon SolidIcon(Qt::GlobalColor Colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Colour);
    return QIcon(pixmap);
}

class TRecordingTray final : public TTrayService {
public:
    TRecordingTray(std::shared_ptr<TRequestLog> Log, std::map<qint64, std::string> IconNames)
        : FLog(std::move(Log)), FIconNames(std::move(IconNames)) {}

    void AddIcon(const QIcon& Icon, const QString& Tip) override {
        FLog->push_back("add " + Name(Icon) + " '" + Tip.toStdString() + "'");
    }
    void ModifyIcon(const QIcon& Icon, const QString& Tip) override {
        FLog->push_back("modify " + Name(Icon) + " '" + Tip.toStdString() + "'");
    }
    void DeleteIcon() override { FLog->push_back("delete"); }
    bool IsAvailable() const override { return Available; }
    bool ReportsDoubleClicks() const override { return DoubleClicks; }

    // Plays a click from the notification area: Clicked, from the base class, carries it into the
    // tray.
    void Click(TTrayClick Click) { Clicked(Click); }

    // Tests change these through Service after the tray has been built, so a value read in the
    // tray's constructor would be the default, not the case's.
    bool Available = true;
    bool DoubleClicks = true;

private:
    std::string Name(const QIcon& Icon) const {
        // The null check comes first, so a missing icon reads as none, while a real icon outside
        // the map reads as unknown and fails the comparison instead of passing for a missing one.
        if (Icon.isNull()) {
            return "none";
        }
        const auto found = FIconNames.find(Icon.cacheKey());
        return found == FIconNames.end() ? "unknown" : found->second;
    }

    // Shared with the test, because the last request, delete, is written while the tray is being
    // destroyed and the fake goes with it.
    std::shared_ptr<TRequestLog> FLog;
    std::map<qint64, std::string> FIconNames;
};

// Adds nothing but a type of its own, to check that the limit of one tray per form also counts
// derived classes.
class TDerivedTray : public TVornSysTray {
public:
    using TVornSysTray::TVornSysTray;
};

// A form that notes how it looked when it handled its own minimise.
class TRecordingForm : public QWidget {
public:
    bool HandledMinimise = false;
    bool VisibleWhenHandled = false;

protected:
    void changeEvent(QEvent* Event) override {
        if (Event->type() == QEvent::WindowStateChange && isMinimized()) {
            HandledMinimise = true;
            // An event filter on the form runs before this method, so a filter that hid the form
            // at once would leave false here.
            VisibleWhenHandled = isVisible();
        }
        QWidget::changeEvent(Event);
    }
};

// Every test restores the application's icon it may have set.
class TrayTest : public testing::Test {
protected:
    // The application icon is shared by the whole process. Left set, it would turn up in later
    // cases that expect no icon.
    void TearDown() override { QApplication::setWindowIcon(QIcon()); }

    // The tray belongs to Owner, which deletes it, and the fake belongs to the tray. Service is
    // therefore valid only while the newest tray lives, and a second call redirects it. Without a
    // log the requests go to one that nobody reads.
    TVornSysTray* MakeTray(QObject* Owner, std::shared_ptr<TRequestLog> Log = nullptr) {
        auto service = std::make_unique<TRecordingTray>(Log ? Log : std::make_shared<TRequestLog>(),
                                                        IconNames());
        Service = service.get();
        return new TVornSysTray(Owner, std::move(service));
    }

    std::map<qint64, std::string> IconNames() const {
        return {{FormIcon.cacheKey(), "form"},
                {AppIcon.cacheKey(), "app"},
                {OwnIcon.cacheKey(), "own"}};
    }

    const QIcon FormIcon = SolidIcon(Qt::red);
    const QIcon AppIcon = SolidIcon(Qt::green);
    const QIcon OwnIcon = SolidIcon(Qt::blue);
    TRecordingTray* Service = nullptr;
};

// --- Construction -----------------------------------------------------------------------------

enum class TOwnerKind { None, PlainObject, ChildWidget, FormWithTray, FormWithDerivedTray };

struct TConstructionCase {
    const char* Name;
    TOwnerKind Owner;
    bool NewIsDerived;
    const char* Message;
};
// googletest finds this overload by the argument's type and prints the case name on failure
// instead of the raw bytes.
void PrintTo(const TConstructionCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// TrayTest is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ConstructionTest : public TrayTest, public testing::WithParamInterface<TConstructionCase> {};

TEST_P(ConstructionTest, RefusedComponentLeavesNothingBehind) {
    const TConstructionCase& c = GetParam();
    QWidget form;
    QObject plain;
    auto* child = new QLineEdit(&form);
    auto first_log = std::make_shared<TRequestLog>();
    TVornSysTray* first = nullptr;
    if (c.Owner == TOwnerKind::FormWithTray) {
        first = MakeTray(&form, first_log);
    } else if (c.Owner == TOwnerKind::FormWithDerivedTray) {
        first = new TDerivedTray(&form, std::make_unique<TRecordingTray>(first_log, IconNames()));
    }
    if (first != nullptr) {
        first->Loaded();
    }
    QObject* owner = nullptr;
    switch (c.Owner) {
        case TOwnerKind::None:
            break;
        case TOwnerKind::PlainObject:
            owner = &plain;
            break;
        case TOwnerKind::ChildWidget:
            owner = child;
            break;
        case TOwnerKind::FormWithTray:
        case TOwnerKind::FormWithDerivedTray:
            owner = &form;
            break;
    }

    auto refused_log = std::make_shared<TRequestLog>();
    auto service = std::make_unique<TRecordingTray>(refused_log, IconNames());
    try {
        if (c.NewIsDerived) {
            TDerivedTray refused(owner, std::move(service));
        } else {
            TVornSysTray refused(owner, std::move(service));
        }
        FAIL() << "no exception";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), c.Message);
    }

    // An object whose constructor throws does not get its destructor run, so even the usual
    // closing delete must be absent.
    EXPECT_TRUE(refused_log->empty());
    const auto trays = form.findChildren<TVornSysTray*>();
    ASSERT_EQ(trays.size(), first != nullptr ? 1 : 0);
    if (first == nullptr) {
        return;
    }
    // The first one goes on working: its icon is still kept current, and a minimise still
    // reaches it through its own filter.
    EXPECT_EQ(trays.front(), first);
    first->SetHint("still here");
    EXPECT_EQ(first_log->back(), "modify none 'still here'");
    form.show();
    form.showMinimized();
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
}

// An owner has to be a window of its own: a line edit inside the form is a widget and still
// refused. The limit is checked in both directions, derived after plain and plain after derived.
INSTANTIATE_TEST_SUITE_P(
    Owners, ConstructionTest,
    testing::Values(
        TConstructionCase{"NoOwner", TOwnerKind::None, false, "Owner Must Be TForm"},
        TConstructionCase{"NotAWidget", TOwnerKind::PlainObject, false, "Owner Must Be TForm"},
        TConstructionCase{"ChildWidget", TOwnerKind::ChildWidget, false, "Owner Must Be TForm"},
        TConstructionCase{"DerivedWithoutOwner", TOwnerKind::None, true, "Owner Must Be TForm"},
        TConstructionCase{"SecondTray", TOwnerKind::FormWithTray, false,
                          "Only 1 TVornSysTray Per Form"},
        TConstructionCase{"DerivedAfterTray", TOwnerKind::FormWithTray, true,
                          "Only 1 TVornSysTray Per Form"},
        TConstructionCase{"TrayAfterDerived", TOwnerKind::FormWithDerivedTray, false,
                          "Only 1 TVornSysTray Per Form"}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Tip --------------------------------------------------------------------------------------

struct THintCase {
    const char* Name;
    QString Hint;
    QString Tip;
};
void PrintTo(const THintCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class HintTest : public TrayTest, public testing::WithParamInterface<THintCase> {};

// The hint is set before Loaded, so the last request is the add and carries the tip. Hint itself
// keeps the full text; only the tip is shortened.
TEST_P(HintTest, TipIsAtMost127Characters) {
    QWidget form;
    auto log = std::make_shared<TRequestLog>();
    TVornSysTray* tray = MakeTray(&form, log);
    tray->SetHint(GetParam().Hint);
    tray->Loaded();
    EXPECT_EQ(tray->Hint(), GetParam().Hint);
    EXPECT_EQ(log->back(), "add none '" + GetParam().Tip.toStdString() + "'");
}

const QString Emoji = QString::fromUtf8("\xF0\x9F\x93\x9E");  // two UTF-16 units

// The limit counts UTF-16 units. 100 a's leave room for 27 b's. After 126 c's the emoji would take
// units 127 and 128, so it is dropped whole and the tip ends at 126; after 125 it fills units 126
// and 127 and stays.
INSTANTIATE_TEST_SUITE_P(
    Hints, HintTest,
    testing::Values(THintCase{"Empty", "", ""},
                    THintCase{"Greeting", "VornTelSrv v2.00", "VornTelSrv v2.00"},
                    THintCase{"Exactly127", QString(127, 'x'), QString(127, 'x')},
                    THintCase{"LongIsCut", QString(100, 'a') + QString(100, 'b'),
                              QString(100, 'a') + QString(27, 'b')},
                    THintCase{"NoHalfCharacter", QString(126, 'c') + Emoji + "d",
                              QString(126, 'c')},
                    THintCase{"WholeCharacterKept", QString(125, 'c') + Emoji + "d",
                              QString(125, 'c') + Emoji}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Requests ---------------------------------------------------------------------------------

enum class TStep { FormIcon, AppIcon, SetOwnIcon, SetHint, SameHintAgain, Loaded };

struct TRequestCase {
    const char* Name;
    std::vector<TStep> Steps;
    TRequestLog Expected;  // "delete" from the destructor is always the last one
};
void PrintTo(const TRequestCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class RequestOrderTest : public TrayTest, public testing::WithParamInterface<TRequestCase> {};

TEST_P(RequestOrderTest, LoadedSettersAndDestructor) {
    auto log = std::make_shared<TRequestLog>();
    {
        // Form and tray live only in this block, so the destructor's request is already in the log
        // when it is compared.
        QWidget form;
        TVornSysTray* tray = MakeTray(&form, log);
        for (TStep step : GetParam().Steps) {
            switch (step) {
                case TStep::FormIcon:
                    form.setWindowIcon(FormIcon);
                    break;
                case TStep::AppIcon:
                    QApplication::setWindowIcon(AppIcon);
                    break;
                case TStep::SetOwnIcon:
                    tray->SetIcon(OwnIcon);
                    break;
                case TStep::SetHint:
                case TStep::SameHintAgain:
                    tray->SetHint("VornTelSrv v2.00");
                    break;
                case TStep::Loaded:
                    tray->Loaded();
                    break;
            }
        }
    }  // the form takes its tray with it
    // Even a tray that was never loaded ends with a delete, so NothingBeforeLoaded still expects
    // one line.
    TRequestLog expected = GetParam().Expected;
    expected.push_back("delete");
    EXPECT_EQ(*log, expected);
}

// Loaded looks for an icon only if the tray has none: first the form's, then the application's,
// each attempt logged as a modify before the add. With only the application icon set, the form's
// attempt logs none, then app is found and added. An own icon is logged when it is set, and Loaded
// then sends just the add. A hint set before Loaded is also logged at once, with no icon yet.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestOrderTest,
    testing::Values(
        TRequestCase{"NothingBeforeLoaded", {}, {}},
        TRequestCase{
            "NoIconAnywhere", {TStep::Loaded}, {"modify none ''", "modify none ''", "add none ''"}},
        TRequestCase{"FormIconFirst",
                     {TStep::FormIcon, TStep::AppIcon, TStep::Loaded},
                     {"modify form ''", "add form ''"}},
        TRequestCase{"ApplicationIconNext",
                     {TStep::AppIcon, TStep::Loaded},
                     {"modify none ''", "modify app ''", "add app ''"}},
        TRequestCase{"OwnIconKept",
                     {TStep::FormIcon, TStep::SetOwnIcon, TStep::Loaded},
                     {"modify own ''", "add own ''"}},
        TRequestCase{"HintBeforeLoadedGoesWithTheAdd",
                     {TStep::FormIcon, TStep::SetHint, TStep::Loaded},
                     {"modify none 'VornTelSrv v2.00'", "modify form 'VornTelSrv v2.00'",
                      "add form 'VornTelSrv v2.00'"}},
        TRequestCase{"EveryWriteModifies",
                     {TStep::FormIcon, TStep::Loaded, TStep::SetHint, TStep::SameHintAgain,
                      TStep::SetOwnIcon},
                     {"modify form ''", "add form ''", "modify form 'VornTelSrv v2.00'",
                      "modify form 'VornTelSrv v2.00'", "modify own 'VornTelSrv v2.00'"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Clicks -----------------------------------------------------------------------------------

enum THandlers { NoHandler = 0, LeftHandler = 1, DoubleHandler = 2, RightHandler = 4 };

struct TClickCase {
    const char* Name;
    std::vector<TTrayClick> Clicks;
    // THandlers values combined as bits, so LeftHandler | DoubleHandler is 3 and installs both.
    int Handlers;
    bool WithMenu;
    bool TrayReportsDoubleClicks;
    std::vector<std::string> Calls;
    bool Restored;
    bool MenuShown;
};
void PrintTo(const TClickCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class ClickTest : public TrayTest, public testing::WithParamInterface<TClickCase> {};

TEST_P(ClickTest, Reaction) {
    const TClickCase& c = GetParam();
    QWidget form;
    QMenu menu;
    menu.addAction("Restore");
    TVornSysTray* tray = MakeTray(&form);
    Service->DoubleClicks = c.TrayReportsDoubleClicks;
    std::vector<std::string> calls;
    auto record = [&calls, tray](const char* Name) {
        return [&calls, tray, Name](TVornSysTray* Sender) {
            EXPECT_EQ(Sender, tray);
            calls.emplace_back(Name);
        };
    };
    if (c.Handlers & LeftHandler) {
        tray->SetOnLeftClick(record("left"));
    }
    if (c.Handlers & DoubleHandler) {
        tray->SetOnDoubleClick(record("double"));
    }
    if (c.Handlers & RightHandler) {
        tray->SetOnRightClick(record("right"));
    }
    if (c.WithMenu) {
        tray->SetPopupMenu(&menu);
    }
    tray->Loaded();
    form.show();
    form.showMinimized();
    QApplication::processEvents();
    // The form has to be hidden first, or Restored could not tell a click's effect from a form
    // that never went away.
    ASSERT_FALSE(form.isVisible());

    for (TTrayClick click : c.Clicks) {
        Service->Click(click);
    }
    QApplication::processEvents();

    EXPECT_EQ(calls, c.Calls);
    EXPECT_EQ(form.isVisible() && !form.isMinimized(), c.Restored);
    EXPECT_EQ(menu.isVisible(), c.MenuShown);
    menu.hide();
}

using TC = TTrayClick;
// A double click reaches the tray as Left and then Double, so a left handler runs first in every
// double-click case that installs one.
const std::vector<TC> DoubleClick = {TC::Left, TC::Double};

// A handler replaces the default reaction to its click: a double click restores the form, a right
// click shows the menu if there is one. Where the notification area reports no double clicks, a
// single left click restores instead, unless a left handler takes it.
INSTANTIATE_TEST_SUITE_P(
    Clicks, ClickTest,
    testing::Values(
        TClickCase{"LeftAlone", {TC::Left}, NoHandler, true, true, {}, false, false},
        TClickCase{"LeftHandled", {TC::Left}, LeftHandler, false, true, {"left"}, false, false},
        TClickCase{"DoubleRestores", DoubleClick, NoHandler, false, true, {}, true, false},
        TClickCase{
            "DoubleAfterLeftHandler", DoubleClick, LeftHandler, false, true, {"left"}, true, false},
        TClickCase{"DoubleHandledDoesNotRestore",
                   DoubleClick,
                   LeftHandler | DoubleHandler,
                   false,
                   true,
                   {"left", "double"},
                   false,
                   false},
        TClickCase{"RightAlone", {TC::Right}, NoHandler, false, true, {}, false, false},
        TClickCase{"RightShowsMenu", {TC::Right}, NoHandler, true, true, {}, false, true},
        TClickCase{"RightHandledShowsNoMenu",
                   {TC::Right},
                   RightHandler,
                   true,
                   true,
                   {"right"},
                   false,
                   false},
        TClickCase{
            "OnlySingleClicksLeftRestores", {TC::Left}, NoHandler, false, false, {}, true, false},
        TClickCase{"OnlySingleClicksLeftHandled",
                   {TC::Left},
                   LeftHandler,
                   false,
                   false,
                   {"left"},
                   false,
                   false},
        TClickCase{"OnlySingleClicksRightAlone",
                   {TC::Right},
                   DoubleHandler,
                   false,
                   false,
                   {},
                   false,
                   false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TrayTest, PopupMenuDestroyedReadsAsNone) {
    QWidget form;
    TVornSysTray* tray = MakeTray(&form);
    auto* menu = new QMenu;
    tray->SetPopupMenu(menu);
    // The menu is deleted while still set; the tray must notice that by itself, as nobody calls
    // SetPopupMenu again.
    delete menu;
    EXPECT_EQ(tray->PopupMenu(), nullptr);
    Service->Click(TTrayClick::Right);  // must not touch the dead menu
}

// --- Minimise ---------------------------------------------------------------------------------

struct TMinimiseCase {
    const char* Name;
    bool TrayAvailable;
    bool Loaded;
    bool Hidden;
};
void PrintTo(const TMinimiseCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class MinimiseTest : public TrayTest, public testing::WithParamInterface<TMinimiseCase> {};

TEST_P(MinimiseTest, HidesIntoTrayAfterTheFormsOwnHandling) {
    const TMinimiseCase& c = GetParam();
    TRecordingForm form;
    TVornSysTray* tray = MakeTray(&form);
    Service->Available = c.TrayAvailable;
    if (c.Loaded) {
        tray->Loaded();
    }
    form.show();
    // The second round shows that hiding still works after a restore.
    for (int round = 0; round < 2; ++round) {
        form.HandledMinimise = false;
        form.showMinimized();
        QApplication::processEvents();
        EXPECT_TRUE(form.HandledMinimise);
        EXPECT_TRUE(form.VisibleWhenHandled);
        EXPECT_EQ(form.isVisible(), !c.Hidden) << "round " << round;
        EXPECT_TRUE(form.isMinimized());
        Service->Click(TTrayClick::Left);
        Service->Click(TTrayClick::Double);
        QApplication::processEvents();
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.isMinimized());
    }
}

// The form is hidden only if there is an icon to bring it back: the area must be available and
// Loaded must have added the icon. Otherwise it stays an ordinary minimised window, which
// isVisible reports as visible.
INSTANTIATE_TEST_SUITE_P(Minimise, MinimiseTest,
                         testing::Values(TMinimiseCase{"WithTray", true, true, true},
                                         TMinimiseCase{"WithoutTray", false, true, false},
                                         TMinimiseCase{"IconNeverAdded", true, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Maximising and returning to normal raise WindowStateChange too, so the filter has to test for
// the minimised state.
TEST_F(TrayTest, OtherStateChangesDoNotHide) {
    QWidget form;
    MakeTray(&form)->Loaded();
    form.show();
    form.showMaximized();
    form.showNormal();
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
}

TEST_F(TrayTest, FilterIsRemovedWithTheComponent) {
    QWidget form;
    auto log = std::make_shared<TRequestLog>();
    TVornSysTray* tray = MakeTray(&form, log);
    tray->Loaded();
    // Deleting the tray also takes it off the form's child list, so the form does not delete it
    // again. Service dangles from here on.
    delete tray;
    EXPECT_EQ(log->back(), "delete");
    form.show();
    form.showMinimized();
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    // And the form may hold a new one now.
    EXPECT_NO_THROW(MakeTray(&form));
}

}  // namespace
