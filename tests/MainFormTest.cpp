// The main window in process, on the offscreen platform: its controls as the
// form describes them, the connection list mirror, and the settings snapshot
// that connection handlers read.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ApplicationIcon.h"
#include "app/MainForm.h"
#include "app/Settings.h"
#include "controls/VornNumberEdit.h"
#include "controls/VornSysTray.h"
#include "controls/VornTextEdit.h"
#include "nodes/Terminating.h"
#include "platform/UniqueFd.h"
#include "tests/Callers.h"
#include "tests/LoopbackPair.h"
#include "tests/e2e/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::connectCaller;
using testing_support::freePort;

// Every test program of this file shares one settings file beside it, and
// ctest runs its tests in parallel: a lock beside the file takes turns.
class MainFormTest : public testing::Test {
protected:
    // The lock comes before anything touches the settings file, or a test running in parallel
    // could lose its file halfway through. A failed ASSERT here returns at once; gtest then skips
    // the test body but still runs TearDown.
    void SetUp() override {
        FSettingsPath = SettingsFilePath();
        // Close-on-exec keeps the descriptor out of programs started by exec. A flock belongs to
        // the open file, so a BBS that inherited it and lived on would keep other tests waiting.
        FLock = platform::UniqueFd(
            ::open((FSettingsPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(FLock.valid());
        // Blocks until the test holding the lock lets go. There is no explicit unlock: closing
        // FLock with the fixture releases it, after TearDown.
        ASSERT_EQ(::flock(FLock.get(), LOCK_EX), 0);
        // A form without a settings file listens on the default port.
        FLowPort.emplace();
        // A run that ended before its TearDown may have left a file behind. A missing file is no
        // error here, remove just returns false.
        std::filesystem::remove(FSettingsPath);
        // This flag is global to the process, so a value left by an earlier test would carry over
        // into this one.
        nodes::ApplicationTerminating = false;
        // Goes into the file that WriteSettings writes; a test that writes no settings does not
        // use it.
        FPort = freePort();
        InstallApplicationIcon();
    }

    // The window goes first, while the settings file still exists and the lock is still held. The
    // flag is cleared last, so that nothing done to it while the window is destroyed reaches the
    // next test.
    void TearDown() override {
        FForm.reset();
        std::filesystem::remove(FSettingsPath);
        nodes::ApplicationTerminating = false;
    }

    // Call it before the first Form(), because the window is built there and the file has to be in
    // place by then. A second call replaces the whole file.
    void WriteSettings(const std::string& CommandLine, const std::string& WorkingDir = "",
                       int MaxConn = 20) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a reader finds the complete text. Binary mode leaves the line ends as settingsText made
        // them.
        std::ofstream(FSettingsPath, std::ios::binary)
            << testing_support::ServerProcess::settingsText(FPort, MaxConn, 2, WorkingDir,
                                                            CommandLine);
    }

    // Builds the window on first use, which gives a test the time to write its settings
    // beforehand. Later calls return the same window until FForm is reset.
    TfrmMain& Form() {
        if (!FForm) {
            // A service of its own for each window, as the program has.
            FService = std::make_unique<nodes::TNodeServer>();
            // The window gets the service by reference, so the service has to exist first and
            // outlive it. A new service is made only when there is no window, so none is replaced
            // beneath a living one.
            FForm = std::make_unique<TfrmMain>(*FService);
        }
        return *FForm;
    }

    // Lets queued refreshes reach the window while waiting.
    static bool WaitWithEvents(const std::function<bool()>& Condition,
                               std::chrono::milliseconds Timeout = 5s) {
        // The order is events, condition, deadline: the condition is tested at least once even
        // with a zero timeout, and events are handled just before each test. Without processEvents
        // the queued refreshes would never run, as this thread is the one that delivers them.
        const auto deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            QApplication::processEvents();
            if (Condition()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // A short pause leaves the processor to the handler threads instead of spinning.
            std::this_thread::sleep_for(5ms);
        }
    }

    // Reads node and address from the model behind the view, in the model's order, so it works for
    // a hidden window too. It shows what has been delivered so far, hence its use inside
    // WaitWithEvents.
    std::vector<std::pair<std::string, std::string>> ShownRows() {
        const QAbstractItemModel* model = Form().lvConnections->model();
        std::vector<std::pair<std::string, std::string>> rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            rows.emplace_back(model->index(row, 0).data().toString().toStdString(),
                              model->index(row, 1).data().toString().toStdString());
        }
        return rows;
    }

    std::string FSettingsPath;
    // Declared ahead of the service and the window, so it is destroyed after them and the lock
    // covers their whole life.
    platform::UniqueFd FLock;
    std::optional<testing_support::LowPortLock> FLowPort;
    std::uint16_t FPort = 0;
    // Must stay declared before FForm: members are destroyed in reverse order, and the window
    // refers to this service.
    std::unique_ptr<nodes::TNodeServer> FService;
    std::unique_ptr<TfrmMain> FForm;
};

using TRows = std::vector<std::pair<std::string, std::string>>;

// SetUp has removed the file and this test writes none, so what shows here are the window's own
// defaults.
TEST_F(MainFormTest, WithoutSettingsFileHoldsTheFormValues) {
    TfrmMain& form = Form();
    EXPECT_EQ(form.mnePort->Value(), 23);
    EXPECT_EQ(form.mnePort->text(), "23");
    EXPECT_EQ(form.mneMaxConn->Value(), 255);
    EXPECT_EQ(form.cboVisibility->currentText(), "Minimized");
    EXPECT_EQ(form.cboVisibility->currentIndex(), 1);
    EXPECT_EQ(form.txtWorkingDir->text(), "");
    EXPECT_EQ(form.txtCommandLine->text(), "");
}

// One row of the layout table. The controls are given as functions because the table is built
// before any window exists; each test applies them to its own.
struct TPlacement {
    const char* Name;
    std::function<QWidget*(TfrmMain&)> Control;
    // The widget that Geometry is relative to. Label1 at (8, 24) in GroupBox1, itself at (8, 8),
    // is therefore at (16, 32) in the window.
    std::function<QWidget*(TfrmMain&)> Parent;
    QRect Geometry;  // labels: only the position is fixed
};

// The rectangles are x, y, width and height. GroupBox2, for example, ends at 8 + 289 = 297 across
// and 184 + 113 = 297 down, inside the 302 by 302 window.
const TPlacement Placements[] = {
    {"GroupBox1",
     [](TfrmMain& f) { return f.GroupBox1; },
     [](TfrmMain& f) { return &f; },
     {8, 8, 289, 169}},
    {"Label1",
     [](TfrmMain& f) { return f.Label1; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 24, 50, 13}},
    {"Label2",
     [](TfrmMain& f) { return f.Label2; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {88, 24, 85, 13}},
    {"Label3",
     [](TfrmMain& f) { return f.Label3; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {200, 24, 60, 13}},
    {"Label4",
     [](TfrmMain& f) { return f.Label4; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 72, 85, 13}},
    {"Label5",
     [](TfrmMain& f) { return f.Label5; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 120, 70, 13}},
    {"mnePort",
     [](TfrmMain& f) { return f.mnePort; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 40, 41, 21}},
    {"mneMaxConn",
     [](TfrmMain& f) { return f.mneMaxConn; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {88, 40, 41, 21}},
    {"cboVisibility",
     [](TfrmMain& f) { return f.cboVisibility; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {200, 40, 81, 21}},
    {"txtWorkingDir",
     [](TfrmMain& f) { return f.txtWorkingDir; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 88, 273, 21}},
    {"txtCommandLine",
     [](TfrmMain& f) { return f.txtCommandLine; },
     [](TfrmMain& f) { return f.GroupBox1; },
     {8, 136, 273, 21}},
    {"GroupBox2",
     [](TfrmMain& f) { return f.GroupBox2; },
     [](TfrmMain& f) { return &f; },
     {8, 184, 289, 113}},
    {"lvConnections",
     [](TfrmMain& f) { return f.lvConnections; },
     [](TfrmMain& f) { return f.GroupBox2; },
     {8, 16, 273, 89}},
};

TEST_F(MainFormTest, ControlsSitWhereTheFormPutsThem) {
    TfrmMain& form = Form();
    for (const TPlacement& placement : Placements) {
        SCOPED_TRACE(placement.Name);
        QWidget* control = placement.Control(form);
        // Fatal, because the checks below dereference the pointer.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->parentWidget(), placement.Parent(form));
        // A label's size follows its text and font, which differ between machines, so its width
        // and height in the table are not compared.
        if (qobject_cast<QLabel*>(control) != nullptr) {
            EXPECT_EQ(control->pos(), placement.Geometry.topLeft());
        } else {
            EXPECT_EQ(control->geometry(), placement.Geometry);
        }
        // Inside the parent's area, so nothing of it is cut off.
        EXPECT_TRUE(
            QRect(QPoint(0, 0), placement.Parent(form)->size()).contains(control->geometry()))
            << control->geometry().x() << "," << control->geometry().y() << " " << control->width()
            << "x" << control->height();
    }
}

// Equal minimum and maximum sizes are what keep the user from resizing the window; the size alone
// would not show that.
TEST_F(MainFormTest, WindowIsFixedAtItsClientSizeWithoutMaximise) {
    TfrmMain& form = Form();
    EXPECT_EQ(form.windowTitle(), "VornTelSrv v2.00");
    EXPECT_EQ(form.size(), QSize(302, 302));
    EXPECT_EQ(form.minimumSize(), QSize(302, 302));
    EXPECT_EQ(form.maximumSize(), QSize(302, 302));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
}

// One text of the window and where to read it. Name appears only in the trace of a failure.
struct TCaption {
    const char* Name;
    std::function<QString(TfrmMain&)> Text;
    const char* Expected;
};

// The blanks at both ends of the group box titles are part of the expected text, so trimming them
// in the form would fail the test.
const TCaption Captions[] = {
    {"tray tip", [](TfrmMain& f) { return f.Tray->Hint(); }, "VornTelSrv v2.00"},
    {"GroupBox1", [](TfrmMain& f) { return f.GroupBox1->title(); },
     " Settings (Restart For Changes To Take Effect) "},
    {"GroupBox2", [](TfrmMain& f) { return f.GroupBox2->title(); }, " Connections "},
    {"Label1", [](TfrmMain& f) { return f.Label1->text(); }, "Listen Port"},
    {"Label2", [](TfrmMain& f) { return f.Label2->text(); }, "Max. Connections"},
    {"Label3", [](TfrmMain& f) { return f.Label3->text(); }, "BBS Visibility"},
    {"Label4", [](TfrmMain& f) { return f.Label4->text(); }, "Working Directory"},
    {"Label5", [](TfrmMain& f) { return f.Label5->text(); }, "Command Line"},
    {"item 0", [](TfrmMain& f) { return f.cboVisibility->itemText(0); }, "Normal"},
    {"item 1", [](TfrmMain& f) { return f.cboVisibility->itemText(1); }, "Minimized"},
    {"item 2", [](TfrmMain& f) { return f.cboVisibility->itemText(2); }, "Hidden"},
    {"column 0",
     [](TfrmMain& f) { return f.lvConnections->model()->headerData(0, Qt::Horizontal).toString(); },
     "Node #"},
    {"column 1",
     [](TfrmMain& f) { return f.lvConnections->model()->headerData(1, Qt::Horizontal).toString(); },
     "IP Address"},
};

TEST_F(MainFormTest, CaptionsAreExact) {
    TfrmMain& form = Form();
    for (const TCaption& caption : Captions) {
        SCOPED_TRACE(caption.Name);
        // Compared as std::string, which gtest prints as readable text when the two differ.
        EXPECT_EQ(caption.Text(form).toStdString(), caption.Expected);
    }
    // The table names items 0 to 2; the count catches a fourth one that it would miss.
    EXPECT_EQ(form.cboVisibility->count(), 3);
    EXPECT_FALSE(form.cboVisibility->isEditable());
}

TEST_F(MainFormTest, FontIsANarrowSansAtElevenPixels) {
    TfrmMain& form = Form();
    // A size in pixels does not change with the screen's resolution, and the fixed pixel layout
    // depends on that.
    EXPECT_EQ(form.font().pixelSize(), 11);
    // The family is checked only where the first choice is missing and the substitute is
    // installed. On other machines the font depends on what they have, and just the size is
    // tested.
    if (!QFontDatabase::families().contains("MS Sans Serif") &&
        QFontDatabase::families().contains("Liberation Sans")) {
        EXPECT_EQ(form.font().family(), "Liberation Sans");
    }
    // The search is recursive, so it also reaches widgets that Qt creates inside the controls,
    // such as the list's headers and viewport. A font set on one of them alone would show up here.
    for (QWidget* child : form.findChildren<QWidget*>()) {
        SCOPED_TRACE(child->metaObject()->className());
        EXPECT_EQ(child->font().pixelSize(), 11);
    }
}

TEST_F(MainFormTest, NoCaptionIsClipped) {
    TfrmMain& form = Form();
    const QLabel* labels[] = {form.Label1, form.Label2, form.Label3, form.Label4, form.Label5};
    for (const QLabel* label : labels) {
        SCOPED_TRACE(label->text().toStdString());
        // Measured with the label's own font, so the check holds for whichever family this machine
        // supplied.
        const QFontMetrics metrics(label->font());
        EXPECT_GE(label->width(), metrics.horizontalAdvance(label->text()));
        EXPECT_GE(label->height(), metrics.height());
    }
    // The three labels of the first row must not run into each other.
    EXPECT_LT(form.Label1->geometry().right(), form.Label2->x());
    // right() is the last pixel inside, x + width - 1. With Label2 at 88 and Label3 at 200, Label2
    // may be at most 112 pixels wide: 88 + 112 - 1 = 199.
    EXPECT_LT(form.Label2->geometry().right(), form.Label3->x());

    for (QGroupBox* box : {form.GroupBox1, form.GroupBox2}) {
        SCOPED_TRACE(box->title().toStdString());
        // QGroupBox keeps its own initStyleOption protected, so the option is filled in by hand.
        // Text, alignment and subcontrols have to match the box, or the style would compute the
        // caption's place for a different one.
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        option.lineWidth = 1;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        // The blank at the end may go; the words themselves must fit.
        const QFontMetrics metrics(box->font());
        // The leading blank is counted on its own because trimmed() removes it along with the one
        // at the end.
        EXPECT_GE(label.width(), metrics.horizontalAdvance(QStringLiteral(" ")) +
                                     metrics.horizontalAdvance(box->title().trimmed()));
        // right() is inclusive, so the last column of the box is width() - 1.
        EXPECT_LE(label.right(), box->width() - 1);
        // No control of the box covers its caption.
        for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Both rectangles are in the box's coordinates: a child's geometry is relative to its
            // parent, and the style worked from the box's own rectangle.
            EXPECT_FALSE(child->geometry().intersects(label))
                << child->metaObject()->className() << " over the caption";
        }
    }

    QStyleOptionComboBox option;
    option.initFrom(form.cboVisibility);
    option.editable = false;
    option.frame = true;
    // The edit field is what remains for the text once the style has taken off the frame and the
    // arrow button.
    const QRect field = form.cboVisibility->style()->subControlRect(
        QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, form.cboVisibility);
    const QFontMetrics metrics(form.cboVisibility->font());
    for (int item = 0; item < form.cboVisibility->count(); ++item) {
        SCOPED_TRACE(form.cboVisibility->itemText(item).toStdString());
        // Tested for the items in turn, not just the current one, since the user can choose any of
        // the three.
        EXPECT_GE(field.width(), metrics.horizontalAdvance(form.cboVisibility->itemText(item)));
    }
}

// nextInFocusChain gives the direct neighbour whether or not it accepts focus, so this is stricter
// than pressing Tab: no widget at all may stand between two settings.
TEST_F(MainFormTest, TabOrderRunsThroughTheFiveSettings) {
    TfrmMain& form = Form();
    const QWidget* order[] = {form.mnePort, form.mneMaxConn, form.cboVisibility, form.txtWorkingDir,
                              form.txtCommandLine};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        SCOPED_TRACE(order[i]->objectName().toStdString());
        EXPECT_EQ(order[i]->nextInFocusChain(), order[i + 1]);
    }
    // The casts give both entries one pointer type, which the braced list needs. Only the Tab bit
    // is tested, so a control may still take focus by a click.
    for (const QWidget* notStop :
         {static_cast<QWidget*>(form.lvConnections), static_cast<QWidget*>(form.Label1)}) {
        EXPECT_EQ(notStop->focusPolicy() & Qt::TabFocus, 0);
    }
}

TEST_F(MainFormTest, ConnectionListIsAReportWithGrid) {
    TfrmMain& form = Form();
    QTableView* list = form.lvConnections;
    EXPECT_TRUE(list->showGrid());
    // This window is never shown, so isVisible() would be false for any header. isVisibleTo asks
    // whether it would appear together with the form.
    EXPECT_FALSE(list->verticalHeader()->isVisibleTo(&form));
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(list->horizontalHeader()->sectionsClickable());
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_EQ(list->model()->rowCount(), 0);
    // The row enters the shared list at once but reaches the view's model by a queued refresh,
    // hence the wait before a cell is read.
    form.Connections()->AddRow(1, "10.0.0.1");
    ASSERT_TRUE(WaitWithEvents([&] { return list->model()->rowCount() == 1; }));
    const QModelIndex cell = list->model()->index(0, 0);
    EXPECT_FALSE(list->model()->flags(cell) & Qt::ItemIsEditable);
}

// "Node #" keeps its width; the addresses take the rest, so that the columns fill the list
// exactly, with few rows or with enough for a vertical scroll bar, and no horizontal one
// ever appears.
TEST_F(MainFormTest, ColumnsFitTheListWithAndWithoutVerticalScrollBar) {
    TfrmMain& form = Form();
    // Scroll bars count as visible only in a window that is shown, so this check cannot run on a
    // hidden one.
    form.show();
    QTableView* list = form.lvConnections;
    const QHeaderView* header = list->horizontalHeader();
    // Called for 0, 3, 40 and again 3 rows, so the scroll bar has to come and also go again. From
    // five rows on it is expected.
    const auto fits = [&](int Rows) {
        SCOPED_TRACE(testing::Message() << Rows << " rows");
        // The view lays itself out after the rows have come.
        EXPECT_TRUE(WaitWithEvents([&] {
            return list->model()->rowCount() == Rows &&
                   list->verticalScrollBar()->isVisible() == (Rows >= 5);
        }));
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        EXPECT_EQ(header->sectionSize(0), 75);
        // The viewport narrows when the vertical scroll bar appears. Column 0 stays at 75, so the
        // address column must give up exactly that width.
        EXPECT_EQ(header->sectionSize(0) + header->sectionSize(1), list->viewport()->width());
    };
    fits(0);
    std::vector<nodes::TConnectionList::TRowId> rows;
    for (int node = 1; node <= 3; ++node) {
        rows.push_back(form.Connections()->AddRow(node, "192.168.100.200"));
    }
    fits(3);
    for (int node = 4; node <= 40; ++node) {
        rows.push_back(form.Connections()->AddRow(node, "192.168.100.200"));
    }
    fits(40);
    // Index 3 is node 4, so this deletes nodes 4 to 40, 37 rows, and leaves three. Rows go by
    // their id, since the addresses are the same throughout.
    for (std::size_t row = 3; row < rows.size(); ++row) {
        form.Connections()->DeleteRow(rows[row]);
    }
    fits(3);
}

// An IPv6 address longer than the column's 194 pixels ends in an ellipsis, and
// no horizontal scroll bar comes; the tooltip shows it whole.
TEST_F(MainFormTest, ALongAddressIsShortenedAndShownWholeAsItsTooltip) {
    TfrmMain& form = Form();
    form.show();
    QTableView* list = form.lvConnections;
    // Eight groups of four digits and seven colons, 39 characters, the most an IPv6 address takes
    // in plain hexadecimal form.
    const std::string address = "2001:db80:dddd:dddd:dddd:dddd:dddd:dddd";
    form.Connections()->AddRow(1, address);
    ASSERT_TRUE(WaitWithEvents([&] { return list->model()->rowCount() == 1; }));
    const QModelIndex cell = list->model()->index(0, 1);
    const QString whole = QString::fromStdString(address);
    // An item's text keeps a margin of the focus frame's and one pixel on each side.
    const int margins =
        2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    // Secures the premise: if the address fitted in this machine's font, nothing would be
    // shortened and the checks below would prove nothing.
    ASSERT_GT(list->fontMetrics().horizontalAdvance(whole) + margins,
              list->horizontalHeader()->sectionSize(1));
    EXPECT_EQ(list->textElideMode(), Qt::ElideRight);
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    // The model keeps the whole address; shortening is left to the view when it paints.
    EXPECT_EQ(cell.data(Qt::DisplayRole).toString(), whole);
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), whole);
    EXPECT_FALSE(list->model()->index(0, 0).data(Qt::ToolTipRole).isValid());
}

// Accepts an index in any column. An invalid index gives an empty string, so a missing row fails a
// comparison instead of crashing the test.
std::string NodeAt(const QModelIndex& Index) {
    return Index.siblingAtColumn(0).data().toString().toStdString();
}

// Callers come and go while the sysop looks at the list: the selected row stays selected,
// and the rows in view stay in view (scrolled down) or new rows come into view (at the top).
TEST_F(MainFormTest, SelectionAndScrollSurviveCallersComingAndGoing) {
    TfrmMain& form = Form();
    form.show();
    QTableView* list = form.lvConnections;
    const auto connections = form.Connections();
    std::map<int, nodes::TConnectionList::TRowId> rows;
    // These numbers all have three digits, so their order as text is also their numeric order and
    // 510 starts at row 10.
    for (int node = 500; node < 540; ++node) {
        rows[node] = connections->AddRow(node, "10.0.5." + std::to_string(node - 500));
    }
    ASSERT_TRUE(WaitWithEvents([&] { return list->model()->rowCount() == 40; }));
    // Looks the row up afresh at each call, because row numbers shift as callers come and go. A
    // node not found gives an invalid index, whose row is -1.
    const auto rowOf = [&](const char* Node) {
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            if (NodeAt(list->model()->index(row, 0)) == Node) {
                return list->model()->index(row, 0);
            }
        }
        return QModelIndex();
    };
    list->selectRow(rowOf("520").row());
    list->scrollTo(rowOf("510"), QAbstractItemView::PositionAtTop);
    QApplication::processEvents();
    // The starting point has to be right, or a view that never scrolled could pass the later check
    // for the wrong reason.
    ASSERT_EQ(NodeAt(list->indexAt(QPoint(0, 0))), "510");

    // Above the rows in view ("1" to "5" sort before "500"), among them and below ("6").
    for (int node : {1, 2, 3, 4, 5, 6}) {
        rows[node] = connections->AddRow(node, "10.0.0." + std::to_string(node));
    }
    // Node 501 is above the top row and 512 two rows beneath it. With five rows added above and
    // one removed, 510 moves from row 10 to row 14, so a view that merely kept its scroll value
    // would show another node.
    connections->DeleteRow(rows[501]);
    connections->DeleteRow(rows[512]);
    // 40 rows, six more and two fewer make 44.
    ASSERT_TRUE(WaitWithEvents([&] { return list->model()->rowCount() == 44; }));
    // The model has its rows now; another round of events lets the view finish its own work before
    // positions are read.
    QApplication::processEvents();
    EXPECT_EQ(NodeAt(list->indexAt(QPoint(0, 0))), "510");
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(NodeAt(selected.front()), "520");

    list->scrollToTop();
    // As text "10" comes directly after "1" and before "2", so the new row belongs at index 1,
    // within view at the top.
    connections->AddRow(10, "10.0.0.10");
    ASSERT_TRUE(WaitWithEvents([&] { return list->model()->rowCount() == 45; }));
    QApplication::processEvents();
    EXPECT_EQ(NodeAt(list->indexAt(QPoint(0, 0))), "1");
    EXPECT_EQ(NodeAt(list->model()->index(1, 0)), "10");
    // value(0) yields an invalid index if the selection was lost, so the test fails with an empty
    // name rather than reading past the end.
    EXPECT_EQ(NodeAt(list->selectionModel()->selectedRows().value(0)), "520");
}

// Rows come and go on the handlers' threads; the window mirrors them by
// itself, shown or not.
struct TMirrorCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits.
    const char* Name;
    bool Hidden;
};

class MainFormMirror : public MainFormTest, public testing::WithParamInterface<TMirrorCase> {};

TEST_P(MainFormMirror, RowsFollowTheListSortedByNodeText) {
    TfrmMain& form = Form();
    form.show();
    ASSERT_TRUE(WaitWithEvents([&] { return form.isVisible(); }));
    // Hidden only after it was visible, so this case covers a window that goes away while callers
    // keep coming.
    if (GetParam().Hidden) {
        form.hide();
    }
    const auto connections = form.Connections();
    const auto two = connections->AddRow(2, "192.168.1.2");
    const auto ten = connections->AddRow(10, "10.1.2.3");
    EXPECT_TRUE(WaitWithEvents(
        [&] {
            // Sorted as text, "10" comes before "2", although node 2 was added first.
            return ShownRows() == TRows{{"10", "10.1.2.3"}, {"2", "192.168.1.2"}};
        },
        1s));
    if (GetParam().Hidden) {
        form.show();
        QApplication::processEvents();
    }
    // Laid out, so that they are painted.
    EXPECT_FALSE(
        form.lvConnections->visualRect(form.lvConnections->model()->index(1, 0)).isEmpty());

    // Deleted by the id that AddRow returned, so the place the row was sorted to does not matter.
    connections->DeleteRow(ten);
    EXPECT_TRUE(WaitWithEvents([&] { return ShownRows() == TRows{{"2", "192.168.1.2"}}; }, 1s));
    connections->DeleteRow(two);
    EXPECT_TRUE(WaitWithEvents([&] { return ShownRows().empty(); }, 1s));
}

INSTANTIATE_TEST_SUITE_P(Window, MainFormMirror,
                         testing::Values(TMirrorCase{"Shown", false}, TMirrorCase{"Hidden", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Waits for the greeting and the BBS's first line.
std::string BbsLine(int Caller) {
    // Only the length of this text is used, 20 characters; what was received is not compared with
    // it. For the greeting followed by "BBS 1" and a line end, the search starts at 20, finds the
    // end at 25 and returns the five characters between.
    const std::string greeting = "VornTelSrv v2.00\r\n\r\n";
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string more = testing_support::readExactly(Caller, 1, 200);
        received += more;
        // Starting behind the greeting skips its own two line ends. While fewer bytes have come,
        // find simply reports nothing.
        const auto end = received.find("\r\n", greeting.size());
        if (received.size() > greeting.size() && end != std::string::npos) {
            return received.substr(greeting.size(), end - greeting.size());
        }
    }
    // Out of time: hands back whatever came, greeting included, so that the caller's comparison
    // fails and shows it.
    return received;
}

TEST_F(MainFormTest, RealCallersShowAsTheirNodes) {
    // The BBS leaves a file in its working directory.
    char pattern[] = "/tmp/vorn-form-XXXXXX";
    // mkdtemp writes the real name over the X's in place, so from here on pattern is the
    // directory's path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    WriteSettings(std::string(RELAY_BBS) + " %N %H hold", pattern);
    TfrmMain& form = Form();
    ASSERT_TRUE(form.ListenerActive());
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 10; ++node) {
        // The descriptors stay in the vector so that the earlier callers remain connected. Waiting
        // for a caller's BBS line before the next one connects makes the node numbers predictable.
        callers.push_back(connectCaller(FPort));
        ASSERT_EQ(BbsLine(callers.back().get()), "BBS " + std::to_string(node));
    }
    const TRows expected = {{"1", "127.0.0.1"}, {"10", "127.0.0.1"}, {"2", "127.0.0.1"},
                            {"3", "127.0.0.1"}, {"4", "127.0.0.1"},  {"5", "127.0.0.1"},
                            {"6", "127.0.0.1"}, {"7", "127.0.0.1"},  {"8", "127.0.0.1"},
                            {"9", "127.0.0.1"}};
    EXPECT_TRUE(WaitWithEvents([&] { return ShownRows() == expected; }, 1s));
    // The window is destroyed before the directory is deleted, so the server does not lose its
    // working directory while it is still up.
    FForm.reset();
    std::filesystem::remove_all(pattern);
}

// With defences on, callers that are refused never reach the list, and the
// others keep the node numbering they always had.
TEST_F(MainFormTest, RefusedCallersNeverShowInTheList) {
    char pattern[] = "/tmp/vorn-form-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string block = std::string(pattern) + "/block.list";
    // Closed at the end of the statement, so the list is complete on disk before the window is
    // built.
    std::ofstream(block) << "127.0.0.3\n";
    WriteSettings(std::string(RELAY_BBS) + " %N %H hold", pattern);
    // Appended to what WriteSettings has just written, so it must follow that call and precede
    // Form().
    std::ofstream(FSettingsPath, std::ios::binary | std::ios::app)
        << "[defences]\r\nperaddress=1\r\nblocklist=" << block << "\r\n";
    TfrmMain& form = Form();
    ASSERT_TRUE(form.ListenerActive());
    const auto first = testing_support::connectCallerFrom("127.0.0.2", FPort);
    ASSERT_EQ(BbsLine(first.get()), "BBS 1");
    // The first caller from this address is still connected, so with peraddress=1 this one is over
    // the limit: it gets the greeting and BUSY, but no BBS.
    const auto over = testing_support::connectCallerFrom("127.0.0.2", FPort);
    EXPECT_EQ(testing_support::readUntilEnd(over.get()), "VornTelSrv v2.00\r\n\r\nBUSY\r\n");
    const auto blocked = testing_support::connectCallerFrom("127.0.0.3", FPort);
    EXPECT_TRUE(testing_support::endsUnanswered(blocked.get()));
    const auto other = testing_support::connectCallerFrom("127.0.0.4", FPort);
    // Node 2, not 3 or 4: the two refused callers used up no number.
    ASSERT_EQ(BbsLine(other.get()), "BBS 2");
    const TRows expected = {{"1", "127.0.0.2"}, {"2", "127.0.0.4"}};
    EXPECT_TRUE(WaitWithEvents([&] { return ShownRows() == expected; }, 1s));
    // Asks the shared list itself, so a refused caller's row cannot go unnoticed just because the
    // window has yet to show it.
    EXPECT_EQ(form.Connections()->RowCount(), 2);
    FForm.reset();
    std::filesystem::remove_all(pattern);
}

// Each edit reaches the handlers at once; a caller's BBS is started with the
// values of the moment its connection gets there.
struct TSnapshotCase {
    // Used for the test's name and also compared in the test body to choose the expected results,
    // so the two must be changed together.
    const char* Name;
    // Makes the one change between the two callers. Second is the other working directory; the
    // command line case ignores it.
    std::function<void(TfrmMain&, const std::string& Second)> Edit;
};

class MainFormSnapshot : public MainFormTest, public testing::WithParamInterface<TSnapshotCase> {};

TEST_P(MainFormSnapshot, EditBetweenTwoCallersChangesOnlyTheSecond) {
    char pattern[] = "/tmp/vorn-form-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path first = std::filesystem::path(pattern) / "first";
    const std::filesystem::path second = std::filesystem::path(pattern) / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    WriteSettings(std::string(RELAY_BBS) + " %N %H hold", first.string());
    TfrmMain& form = Form();
    ASSERT_TRUE(form.ListenerActive());

    const platform::UniqueFd one = connectCaller(FPort);
    // Waiting for this line matters: it proves that the first BBS was started before the edit, so
    // with the old values.
    EXPECT_EQ(BbsLine(one.get()), "BBS 1");
    GetParam().Edit(form, second.string());
    const platform::UniqueFd two = connectCaller(FPort);
    const std::string secondLine = BbsLine(two.get());

    EXPECT_TRUE(std::filesystem::exists(first / "started-1"));
    if (std::string(GetParam().Name) == "CommandLine") {
        // Only the command line changed, so the second BBS still runs in the first directory and
        // leaves its file there, named after its new argument.
        EXPECT_EQ(secondLine, "BBS second-2");
        EXPECT_TRUE(std::filesystem::exists(first / "started-second-2"));
    } else {
        EXPECT_EQ(secondLine, "BBS 2");
        EXPECT_TRUE(std::filesystem::exists(second / "started-2"));
        // Together with the check above this shows that the BBS ran in the new directory and not
        // in both.
        EXPECT_FALSE(std::filesystem::exists(first / "started-2"));
    }
    // The first BBS runs on untouched, and its caller stays connected.
    EXPECT_FALSE(testing_support::streamEnds(one.get(), 500));
    FForm.reset();
    std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MainFormSnapshot,
    testing::Values(TSnapshotCase{"CommandLine",
                                  [](TfrmMain& form, const std::string&) {
                                      // Node 2 turns "second-%N" into "second-2", which comes back
                                      // in the BBS's line and in the name of its file.
                                      form.txtCommandLine->setText(QString::fromStdString(
                                          std::string(RELAY_BBS) + " second-%N %H hold"));
                                  }},
                    TSnapshotCase{"WorkingDirectory",
                                  [](TfrmMain& form, const std::string& second) {
                                      form.txtWorkingDir->setText(QString::fromStdString(second));
                                  }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
