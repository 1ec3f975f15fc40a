#include "app/MainForm.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/ConnectionsModel.h"
#include "app/RootStart.h"
#include "app/Settings.h"
#include "controls/VornNumberEdit.h"
#include "controls/VornSysTray.h"
#include "controls/VornTextEdit.h"
#include "nodes/BbsProcess.h"
#include "nodes/CommandLine.h"
#include "nodes/ConfigSection.h"
#include "nodes/KeepAliveSection.h"
#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/EventLog.h"
#include "ssh/SshServer.h"
#include "web/BundledPage.h"
#include "web/WebServer.h"

namespace {

// Once per process: the first paint sends the window to the tray.
bool FirstPaint = true;

// The client area that holds every control with its margins; a typical frame
// makes the outer size about 310 x 329.
constexpr int ClientWidth = 302;
constexpr int ClientHeight = 302;
constexpr int OuterWidth = 310;
constexpr int OuterHeight = 329;

QFont formFont() {
    const QStringList families = QFontDatabase::families();
    QString family = QStringLiteral("Sans Serif");
    for (const char* wanted : {"MS Sans Serif", "Liberation Sans", "Arimo", "DejaVu Sans"}) {
        if (families.contains(QString::fromLatin1(wanted))) {
            family = QString::fromLatin1(wanted);
            break;
        }
    }
    QFont font(family);
    font.setPixelSize(11);
    return font;
}

// Labels keep their place and take the width their text needs.
QLabel* makeLabel(const QString& caption, QWidget* parent, int left, int top) {
    auto* label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize();
    label->resize(label->width(), std::max(label->height(), 13));
    return label;
}

}  // namespace

TfrmMain::TfrmMain(nodes::TNodeServer& Service)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      Srv(Service.Telnet()),
      FreeNodes(Service.Shared().FreeNodes),
      FService(Service) {
    setObjectName(QStringLiteral("frmMain"));
    setFont(formFont());
    // A fixed size: window managers that tie maximising to resizing (openbox
    // among them) would otherwise offer a maximise button, whatever the flags
    // say. No control follows the frame, so resizing never showed anything.
    setFixedSize(ClientWidth, ClientHeight);
    centreOnScreen();
    createSettingsGroup();
    createConnectionsGroup();
    connectSettingsSnapshot();
    Tray = new TVornSysTray(this);
    Tray->Loaded();
    FormCreate();
}

// Positioned before the first show, so the window manager places it there
// again each time it comes back from the tray.
void TfrmMain::centreOnScreen() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.center() - QPoint(OuterWidth / 2, OuterHeight / 2) + QPoint(1, 1));
    }
}

void TfrmMain::createSettingsGroup() {
    GroupBox1 =
        new QGroupBox(QStringLiteral(" Settings (Restart For Changes To Take Effect) "), this);
    GroupBox1->setGeometry(8, 8, 289, 169);
    Label1 = makeLabel(QStringLiteral("Listen Port"), GroupBox1, 8, 24);
    Label2 = makeLabel(QStringLiteral("Max. Connections"), GroupBox1, 88, 24);
    Label3 = makeLabel(QStringLiteral("BBS Visibility"), GroupBox1, 200, 24);
    Label4 = makeLabel(QStringLiteral("Working Directory"), GroupBox1, 8, 72);
    Label5 = makeLabel(QStringLiteral("Command Line"), GroupBox1, 8, 120);

    // Form values in the order a form description applies them.
    const auto numberEdit = [this](const char* name, int left, int maxValue, int value) {
        auto* edit = new TVornNumberEdit(GroupBox1);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setGeometry(left, 40, 41, 21);
        edit->setText(QString::number(value));
        edit->SetMaxValue(maxValue);
        edit->SetMinValue(1);
        edit->SetValue(value);
        edit->Loaded();
        return edit;
    };
    mnePort = numberEdit("mnePort", 8, 65535, 23);
    mneMaxConn = numberEdit("mneMaxConn", 88, nodes::TNodePool::MaxNodes, 255);

    cboVisibility = new QComboBox(GroupBox1);
    cboVisibility->setObjectName(QStringLiteral("cboVisibility"));
    cboVisibility->setGeometry(200, 40, 81, 21);
    cboVisibility->addItems(
        {QStringLiteral("Normal"), QStringLiteral("Minimized"), QStringLiteral("Hidden")});
    cboVisibility->setCurrentIndex(1);

    txtWorkingDir = new TVornTextEdit(GroupBox1);
    txtWorkingDir->setObjectName(QStringLiteral("txtWorkingDir"));
    txtWorkingDir->setGeometry(8, 88, 273, 21);
    txtCommandLine = new TVornTextEdit(GroupBox1);
    txtCommandLine->setObjectName(QStringLiteral("txtCommandLine"));
    txtCommandLine->setGeometry(8, 136, 273, 21);

    setTabOrder(mnePort, mneMaxConn);
    setTabOrder(mneMaxConn, cboVisibility);
    setTabOrder(cboVisibility, txtWorkingDir);
    setTabOrder(txtWorkingDir, txtCommandLine);
}

void TfrmMain::createConnectionsGroup() {
    GroupBox2 = new QGroupBox(QStringLiteral(" Connections "), this);
    GroupBox2->setGeometry(8, 184, 289, 113);
    FConnectionsModel = new TConnectionsModel(FService.Shared().Connections, this);
    lvConnections = new QTableView(GroupBox2);
    lvConnections->setObjectName(QStringLiteral("lvConnections"));
    lvConnections->setGeometry(8, 16, 273, 89);
    lvConnections->setModel(FConnectionsModel);
    lvConnections->setShowGrid(true);
    lvConnections->verticalHeader()->hide();
    lvConnections->verticalHeader()->setDefaultSectionSize(17);
    lvConnections->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvConnections->setSelectionMode(QAbstractItemView::SingleSelection);
    lvConnections->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvConnections->setFocusPolicy(Qt::NoFocus);
    lvConnections->setWordWrap(false);
    // A long address ends in an ellipsis; its tooltip (the model's) shows it whole.
    lvConnections->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = lvConnections->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    header->resizeSection(0, 75);
    // The addresses take the rest of the width, with or without the vertical scroll bar, so
    // that no horizontal one is ever needed (75 and 194 would fill the list without it).
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    keepTopRowInPlace();
}

// Scrolled down, the rows in view stay where they are while callers come and go
// above them; at the top, the first rows stay in view, new ones among them.
void TfrmMain::keepTopRowInPlace() {
    auto topRow = std::make_shared<QPersistentModelIndex>();
    connect(FConnectionsModel, &TConnectionsModel::ChangesAboutToApply, this, [this, topRow] {
        *topRow = lvConnections->verticalScrollBar()->value() > 0
                      ? QPersistentModelIndex(lvConnections->indexAt(QPoint(0, 0)))
                      : QPersistentModelIndex();
    });
    connect(FConnectionsModel, &TConnectionsModel::ChangesApplied, this, [this, topRow] {
        if (topRow->isValid()) {
            lvConnections->scrollTo(*topRow, QAbstractItemView::PositionAtTop);
        }
        *topRow = QPersistentModelIndex();
    });
}

// Handlers read these three at the moment of use, so every edit goes into the
// snapshot at once. The texts go as the edits' bytes: the file's own, byte for
// byte, until the sysop edits them.
void TfrmMain::connectSettingsSnapshot() {
    const auto settings = FService.Shared().Settings;
    connect(cboVisibility, &QComboBox::currentIndexChanged, this,
            [settings](int index) { settings->SetVisibilityIndex(index); });
    connect(txtCommandLine, &QLineEdit::textChanged, this,
            [this, settings] { settings->SetCommandLine(txtCommandLine->Bytes()); });
    connect(txtWorkingDir, &QLineEdit::textChanged, this,
            [this, settings] { settings->SetWorkingDir(txtWorkingDir->Bytes()); });
    updateSettingsSnapshot();
}

void TfrmMain::updateSettingsSnapshot() {
    const auto& settings = FService.Shared().Settings;
    settings->SetVisibilityIndex(cboVisibility->currentIndex());
    settings->SetCommandLine(txtCommandLine->Bytes());
    settings->SetWorkingDir(txtWorkingDir->Bytes());
}

void TfrmMain::FormCreate() {
    setWindowTitle(QString::fromLatin1(VersionText));
    Srv.SetLoginMessage(VersionText);
    Tray->SetHint(QString::fromLatin1(VersionText));
    LoadSettings();
    LoadDefences();
    FillNodePool();
    AddWebPort();
    AddSshPort();
    Srv.SetDefaultPort(static_cast<std::uint16_t>(mnePort->Value()));
    Srv.SetListenAddresses(FListen);
    // The Telnet listener first, then the web port: a port the sysop asked
    // for and cannot have ends the program, whichever it is.
    if (const std::optional<nodes::TPortFailure> failure = FService.Start()) {
        ReportBindFailure(*failure);
    }
}

// The web port beside the Telnet port, when [web] gives it one.
void TfrmMain::AddWebPort() {
    if (FWebSettings.Port == 0) {
        return;
    }
    web::TWebServerOptions options;
    options.Settings = FWebSettings;
    options.GreetingLines = {Srv.LoginMessage(), ""};
    options.Files = web::BundledPageFiles();
    FService.AddPort(std::make_unique<web::TWebServer>(std::move(options)));
}

// The SSH port beside the others, when [ssh] gives it one. Its host keys are
// read (or made) now, before any caller; keys that cannot be had leave the
// port closed, with the cause in the log.
void TfrmMain::AddSshPort() {
    if (FSshSettings.Port == 0) {
        return;
    }
    ssh::TSshServerOptions options;
    options.Settings = FSshSettings;
    options.KeyDirectory = SshKeyDirectory(FSettingsPath);
    options.HostKeys = TakeRootHostKeys();
    if (!options.HostKeys.empty() && !FSshSettings.HostKeys.empty()) {
        platform::logError(platform::LogLine("ssh-host-keys-setting-ignored")
                               .text("note", ssh::RootStartKeysNote));
    }
    options.GreetingLines = {Srv.LoginMessage(), ""};
    try {
        FService.AddPort(std::make_unique<ssh::TSshServer>(std::move(options)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Error: no SSH port: %s\n", error.what());
        platform::logError(platform::LogLine("ssh-failed").text("error", error.what()));
    }
}

void TfrmMain::ReportBindFailure(const nodes::TPortFailure& Failure) {
    const QString message = QStringLiteral("Could Not Bind To Port %1").arg(Failure.Port);
    std::fprintf(stderr, "Error: %s\n", message.toLocal8Bit().constData());
    // Where another port is set, for a port that is taken or not ours to open.
    const std::string section =
        Failure.Transport == "telnet" ? "config" : std::string(Failure.Transport);
    nodes::LogBindFailed(Failure.Port, Failure.Address, Failure.Code, Failure.What,
                         FSettingsPath.empty()
                             ? std::string()
                             : "key port of section [" + section + "] in " + FSettingsPath);
    // Headless, nobody could answer the box, and it would wait forever.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), message);
    }
}

void TfrmMain::CloseFor(const std::string& Reason) {
    FStopReason = Reason;
    close();
}

void TfrmMain::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    FormPaint();
}

void TfrmMain::FormPaint() {
    if (!FirstPaint) {
        return;
    }
    FirstPaint = false;
    // The minimise button's own way; the tray then hides the window.
    setWindowState((windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // Nothing is asked: callers online do not hold up a close.
    FService.BeginStop(FStopReason);
    event->accept();
    QCoreApplication::quit();
}

TfrmMain::~TfrmMain() {
    FService.BeginStop(FStopReason);
    // Srv is stopped, after the web port.
    FService.ClosePorts();
    FormDestroy();
    FService.EndStop();
    delete Tray;
    Tray = nullptr;
}

void TfrmMain::FormDestroy() {
    SaveSettings();
    FreeNodes.reset();
    FService.FreeNodePool();
}

void TfrmMain::SrvExecute(platform::TcpConnection& AThread, const nodes::TNodeService& Service) {
    nodes::SrvExecute(AThread, Service);
}

void TfrmMain::FillNodePool() {
    FService.FillNodePool(mneMaxConn->Value());
}

int TfrmMain::TakeNode() {
    return FService.TakeNode();
}

std::string TfrmMain::ExpandCommandLine(const std::string& Template, int SocketHandle, int Node) {
    return nodes::ExpandCommandLine(Template, SocketHandle, Node);
}

nodes::TBbsRun TfrmMain::RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
                                std::uint16_t ShowCommand, int SocketHandle, int Node) {
    return nodes::RunBbs({WorkingDir, CommandLine, ShowCommand, SocketHandle, Node}).Run;
}

void TfrmMain::LoadSettings() {
    try {
        FSettingsPath = SettingsFilePath();
    } catch (const std::exception& error) {
        platform::logError(platform::LogLine("settings-file")
                               .text("path", "")
                               .word("state", "unreadable")
                               .text("error", error.what()));
        return;
    }
    const TSettingsLoad load = ::LoadSettings(
        FSettingsPath, {mnePort, mneMaxConn, cboVisibility, txtWorkingDir, txtCommandLine});
    updateSettingsSnapshot();
    FSettingsAtStart = load.File;
    FSettingsMayBeSaved = load.File.MayBeRewritten();
    if (!FSettingsMayBeSaved) {
        FSettingsNotRead = std::string("not read at start (") +
                           nodes::SettingsFileStateWord(load.File.State()) + "), left as it is";
    }
    // The level first, so that it holds for the start's own lines.
    platform::EventLog::instance().setLevel(load.Log.Level);
    platform::logInfo(platform::LogLine("start")
                          .word("version", "2.00")
                          .text("settings", FSettingsPath)
                          .number("pid", ::getpid()));
    LogSettingsAtStart(load);
    // [listen] and [web] are read here with the rest, but the window neither
    // shows nor writes them.
    std::vector<nodes::TSettingProblem> problems;
    FListen =
        nodes::ReadListenAddresses(load.File, nodes::TListenAddresses::TelnetSection, problems);
    FWebSettings = web::ReadWebSection(load.File, problems);
    for (const nodes::TSettingProblem& problem : problems) {
        platform::logError(nodes::SettingProblemLine(problem));
    }
    std::vector<nodes::TSettingProblem> sshProblems;
    FSshSettings = ssh::ReadSshSection(load.File, sshProblems);
    for (const nodes::TSettingProblem& problem : sshProblems) {
        platform::logError(nodes::SettingProblemLine(problem));
    }
    FDefences = load.Defences;
    std::vector<nodes::TSettingProblem> keepAliveProblems;
    FService.SetKeepAlive(nodes::ReadKeepAliveSection(load.File, keepAliveProblems).KeepAlive());
    for (const nodes::TSettingProblem& problem : keepAliveProblems) {
        platform::logError(nodes::SettingProblemLine(problem));
    }
    Srv.SetTrustedRelays(load.Relays.Trusted);
}

// Off unless section [defences] turns something on; then the lists are read
// before the first caller can come.
void TfrmMain::LoadDefences() {
    FService.StartDefences(FDefences);
}

void TfrmMain::SaveSettings() {
    if (FSettingsPath.empty()) {
        return;
    }
    std::string errorText = FSettingsNotRead;
    const TSettingsControls controls{mnePort, mneMaxConn, cboVisibility, txtWorkingDir,
                                     txtCommandLine};
    // The window's values win, as they always did; what they replace is said.
    const std::vector<std::string> edited = FSettingsMayBeSaved && FSettingsAtStart
                                                ? KeysEditedInTheFile(*FSettingsAtStart, controls)
                                                : std::vector<std::string>{};
    if (FSettingsMayBeSaved && ::SaveSettings(FSettingsPath, controls, errorText)) {
        platform::logInfo(platform::LogLine("settings-saved").text("path", FSettingsPath));
        if (!edited.empty()) {
            std::string keys;
            for (const std::string& key : edited) {
                keys += (keys.empty() ? "" : ",") + key;
            }
            platform::logError(platform::LogLine("settings-overwritten")
                                   .text("path", FSettingsPath)
                                   .word("keys", keys)
                                   .text("note",
                                         "edited in the file while the server ran; the "
                                         "window's values were written"));
        }
        return;
    }
    platform::logError(platform::LogLine("settings-not-saved")
                           .text("path", FSettingsPath)
                           .text("error", errorText));
    emit SettingsNotSaved();
}
