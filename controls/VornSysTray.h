#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class TVornSysTray;

using TNotifyEvent = std::function<void(TVornSysTray* Sender)>;

enum class TTrayClick { Left, Double, Right };

// The notification area as the component sees it: three requests about its one icon, and the
// clicks on that icon coming back. The real one is a QSystemTrayIcon; tests put in their own to
// see the order of the requests.
class TTrayService {
public:
    virtual ~TTrayService() = default;

    virtual void AddIcon(const QIcon& Icon, const QString& Tip) = 0;
    // Refused (ignored) while no icon has been added.
    virtual void ModifyIcon(const QIcon& Icon, const QString& Tip) = 0;
    virtual void DeleteIcon() = 0;

    // False where there is no tray at all: hiding a window there would lose it.
    virtual bool IsAvailable() const = 0;
    // False for the D-Bus StatusNotifier tray, which passes on single clicks only.
    virtual bool ReportsDoubleClicks() const = 0;

    void SetClickReceiver(std::function<void(TTrayClick)> Receiver) {
        FClickReceiver = std::move(Receiver);
    }

protected:
    void Clicked(TTrayClick Click) {
        if (FClickReceiver) {
            FClickReceiver(Click);
        }
    }

private:
    std::function<void(TTrayClick)> FClickReceiver;
};

// Gives its owner form one tray icon; a minimise of the form hides it into the tray, and the icon
// brings it back. At most one per form.
class TVornSysTray : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxHintLength = 127;

    // Throws std::runtime_error "Owner Must Be TForm" unless AOwner is a top-level widget, and
    // "Only 1 TVornSysTray Per Form" if the form has one already; a refused component leaves
    // nothing behind.
    explicit TVornSysTray(QObject* AOwner);
    TVornSysTray(QObject* AOwner, std::unique_ptr<TTrayService> AService);
    ~TVornSysTray() override;

    // Called by the form once its controls exist: fills in a missing icon from the form, then
    // from the application, and adds the icon.
    void Loaded();

    QString Hint() const { return FHint; }
    void SetHint(const QString& Value);
    QIcon Icon() const { return FIcon; }
    void SetIcon(const QIcon& Value);

    TNotifyEvent OnLeftClick() const { return FOnLeftClick; }
    void SetOnLeftClick(TNotifyEvent Value) { FOnLeftClick = std::move(Value); }
    TNotifyEvent OnDoubleClick() const { return FOnDoubleClick; }
    void SetOnDoubleClick(TNotifyEvent Value) { FOnDoubleClick = std::move(Value); }
    TNotifyEvent OnRightClick() const { return FOnRightClick; }
    void SetOnRightClick(TNotifyEvent Value) { FOnRightClick = std::move(Value); }

    // Not owned; a destroyed menu reads as none.
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* Value) { FPopupMenu = Value; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    static QWidget* OwnerAsForm(QObject* AOwner);
    QString TipText() const;
    void AddIcon();
    void ModifyIcon();
    void DeleteIcon();
    void HideApplication();
    void RestoreApplication();
    void TrayClicked(TTrayClick Click);

    QWidget* FOwnerForm;
    std::unique_ptr<TTrayService> FService;
    QString FHint;
    QIcon FIcon;
    bool FIconAdded = false;
    TNotifyEvent FOnLeftClick;
    TNotifyEvent FOnDoubleClick;
    TNotifyEvent FOnRightClick;
    QPointer<QMenu> FPopupMenu;
};
