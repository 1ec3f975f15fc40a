#pragma once

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "nodes/BbsProcess.h"
#include "nodes/ConnectionHandler.h"
#include "nodes/DefenceSection.h"
#include "nodes/NodeServer.h"
#include "nodes/SettingsFile.h"
#include "nodes/TelnetServer.h"
#include "ssh/SshSettings.h"
#include "web/WebSettings.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QTableView;
class TConnectionsModel;
class TVornNumberEdit;
class TVornSysTray;
class TVornTextEdit;

namespace platform {
class TcpConnection;
}

// The program's one window: the five settings, the live connection list and
// the tray icon. It shows and edits the node service, which the program owns;
// its start-up (in its constructor) and shutdown (in its destructor) steps
// are entries into that service, in their order.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* VersionText = "VornTelSrv v2.00";

    explicit TfrmMain(nodes::TNodeServer& Service);
    ~TfrmMain() override;

    // False when a port could not be opened: the program then ends without
    // showing the window.
    bool ListenerActive() const { return FService.Serving(); }
    // The settings file this window loads and saves.
    const std::string& SettingsPath() const { return FSettingsPath; }
    std::shared_ptr<nodes::TConnectionList> Connections() const {
        return FService.Shared().Connections;
    }
    // A close asked for from outside; Reason names it in the log ("SIGTERM").
    void CloseFor(const std::string& Reason);

    // Controls, by their form names.
    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    TVornNumberEdit* mnePort;
    TVornNumberEdit* mneMaxConn;
    QComboBox* cboVisibility;
    TVornTextEdit* txtWorkingDir;
    TVornTextEdit* txtCommandLine;
    QGroupBox* GroupBox2;
    QTableView* lvConnections;
    TVornSysTray* Tray;
    // The node service's Telnet listener and node pool, by their form names.
    nodes::TTelnetServer& Srv;
    std::shared_ptr<nodes::TNodePool> FreeNodes;

    // The window's entries into the node service. SrvExecute runs on
    // connection threads and touches nothing of the window itself.
    static void SrvExecute(platform::TcpConnection& AThread, const nodes::TNodeService& Service);
    void FillNodePool();
    int TakeNode();
    static std::string ExpandCommandLine(const std::string& Template, int SocketHandle, int Node);
    static nodes::TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
                                 std::uint16_t ShowCommand, int SocketHandle, int Node);
    void LoadSettings();
    void LoadDefences();
    void SaveSettings();

signals:
    // The close's save of the settings failed; the log has said why.
    void SettingsNotSaved();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void centreOnScreen();
    void createSettingsGroup();
    void createConnectionsGroup();
    void keepTopRowInPlace();
    void connectSettingsSnapshot();
    void updateSettingsSnapshot();
    void FormCreate();
    void AddWebPort();
    void AddSshPort();
    void FormPaint();
    void FormDestroy();
    void ReportBindFailure(const nodes::TPortFailure& Failure);

    nodes::TNodeServer& FService;
    std::string FSettingsPath;
    // Only a file that was read at start, or none, is written at the close.
    bool FSettingsMayBeSaved = false;
    std::string FSettingsNotRead;  // why not, in words
    // The file as the start read it: the close names the values edited in it meanwhile.
    std::optional<nodes::TSettingsFile> FSettingsAtStart;
    std::string FStopReason = "window";
    nodes::TDefenceSettings FDefences;  // as the settings file had them at start
    TConnectionsModel* FConnectionsModel = nullptr;
    web::TWebSettings FWebSettings;   // read with the rest at start-up
    nodes::TListenAddresses FListen;  // [listen]: where the Telnet port listens
    ssh::TSshSettings FSshSettings;   // [ssh], read with the rest as well
};
