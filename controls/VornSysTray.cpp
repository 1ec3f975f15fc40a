#include "controls/VornSysTray.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEvent>
#include <QSystemTrayIcon>
#include <QWindowStateChangeEvent>
#include <stdexcept>

#include "controls/X11InitialState.h"

namespace {

// Qt docks into a StatusNotifier tray whenever its watcher is on the session bus; asked once,
// when the icon is made, as Qt itself decides once.
bool StatusNotifierWatcherRegistered() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusConnectionInterface* bus_interface = bus.isConnected() ? bus.interface() : nullptr;
    return bus_interface != nullptr &&
           bus_interface->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"))
               .value();
}

class TQtTrayService final : public TTrayService {
public:
    TQtTrayService() : FReportsDoubleClicks(!StatusNotifierWatcherRegistered()) {
        QObject::connect(&FTrayIcon, &QSystemTrayIcon::activated, &FTrayIcon,
                         [this](QSystemTrayIcon::ActivationReason Reason) {
                             switch (Reason) {
                                 case QSystemTrayIcon::Trigger:
                                     Clicked(TTrayClick::Left);
                                     break;
                                 case QSystemTrayIcon::DoubleClick:
                                     Clicked(TTrayClick::Double);
                                     break;
                                 case QSystemTrayIcon::Context:
                                     Clicked(TTrayClick::Right);
                                     break;
                                 default:
                                     break;
                             }
                         });
    }

    void AddIcon(const QIcon& Icon, const QString& Tip) override {
        FTrayIcon.setIcon(Icon);
        FTrayIcon.setToolTip(Tip);
        // Headless there is no tray and never will be; showing would only warn.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            FTrayIcon.show();
        }
        FAdded = true;
    }

    void ModifyIcon(const QIcon& Icon, const QString& Tip) override {
        if (FAdded) {
            FTrayIcon.setIcon(Icon);
            FTrayIcon.setToolTip(Tip);
        }
    }

    void DeleteIcon() override {
        if (FAdded) {
            FTrayIcon.hide();
            FAdded = false;
        }
    }

    bool IsAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    bool ReportsDoubleClicks() const override { return FReportsDoubleClicks; }

private:
    QSystemTrayIcon FTrayIcon;
    bool FAdded = false;
    const bool FReportsDoubleClicks;
};

}  // namespace

TVornSysTray::TVornSysTray(QObject* AOwner) : TVornSysTray(AOwner, nullptr) {}

TVornSysTray::TVornSysTray(QObject* AOwner, std::unique_ptr<TTrayService> AService)
    : FOwnerForm(OwnerAsForm(AOwner)), FService(std::move(AService)) {
    // Counted before this one joins the form, so that a refused one has never been there.
    for (QObject* child : FOwnerForm->children()) {
        if (qobject_cast<TVornSysTray*>(child) != nullptr) {
            throw std::runtime_error("Only 1 TVornSysTray Per Form");
        }
    }
    if (!FService) {
        FService = std::make_unique<TQtTrayService>();
    }
    FService->SetClickReceiver([this](TTrayClick Click) { TrayClicked(Click); });
    setParent(FOwnerForm);
    FOwnerForm->installEventFilter(this);
}

TVornSysTray::~TVornSysTray() {
    FService->SetClickReceiver(nullptr);
    FOwnerForm->removeEventFilter(this);
    DeleteIcon();
}

QWidget* TVornSysTray::OwnerAsForm(QObject* AOwner) {
    auto* form = qobject_cast<QWidget*>(AOwner);
    if (form == nullptr || !form->isWindow()) {
        throw std::runtime_error("Owner Must Be TForm");
    }
    return form;
}

void TVornSysTray::Loaded() {
    if (FIcon.isNull()) {
        // windowIcon() would answer with the application's icon for a form without one.
        SetIcon(FOwnerForm->testAttribute(Qt::WA_SetWindowIcon) ? FOwnerForm->windowIcon()
                                                                : QIcon());
    }
    if (FIcon.isNull()) {
        SetIcon(QApplication::windowIcon());
    }
    AddIcon();
}

void TVornSysTray::SetHint(const QString& Value) {
    FHint = Value;
    ModifyIcon();
}

void TVornSysTray::SetIcon(const QIcon& Value) {
    FIcon = Value;
    ModifyIcon();
}

QString TVornSysTray::TipText() const {
    QString tip = FHint.left(MaxHintLength);
    // Never leave half of a character that needs two UTF-16 units.
    if (tip.size() == MaxHintLength && tip.back().isHighSurrogate()) {
        tip.chop(1);
    }
    return tip;
}

void TVornSysTray::AddIcon() {
    FService->AddIcon(FIcon, TipText());
    FIconAdded = true;
}

void TVornSysTray::ModifyIcon() {
    FService->ModifyIcon(FIcon, TipText());
}

void TVornSysTray::DeleteIcon() {
    FService->DeleteIcon();
    FIconAdded = false;
}

bool TVornSysTray::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == FOwnerForm && Event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<const QWindowStateChangeEvent*>(Event);
        if (FOwnerForm->isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
            // Queued, so that the form has handled its own minimise first.
            QMetaObject::invokeMethod(this, &TVornSysTray::HideApplication, Qt::QueuedConnection);
        }
    }
    return false;
}

void TVornSysTray::HideApplication() {
    // Without a tray icon to come back through, a hidden form would be lost: it stays minimised.
    if (!FIconAdded || !FService->IsAvailable() || !FOwnerForm->isMinimized()) {
        return;
    }
    FOwnerForm->hide();
    // Withdrawn while iconic, it would come back iconic at the next show, and that minimise
    // would send it straight back to the tray.
    StartNormalAtNextMap(FOwnerForm);
}

void TVornSysTray::RestoreApplication() {
    FOwnerForm->showNormal();
    FOwnerForm->raise();
    FOwnerForm->activateWindow();
}

void TVornSysTray::TrayClicked(TTrayClick Click) {
    switch (Click) {
        case TTrayClick::Left:
            if (FOnLeftClick) {
                FOnLeftClick(this);
            } else if (!FService->ReportsDoubleClicks()) {
                // This tray never reports a double click: a single one is the only way back.
                RestoreApplication();
            }
            break;
        case TTrayClick::Double:
            if (FOnDoubleClick) {
                FOnDoubleClick(this);
            } else {
                RestoreApplication();
            }
            break;
        case TTrayClick::Right:
            if (FOnRightClick) {
                FOnRightClick(this);
            } else if (FPopupMenu) {
                FPopupMenu->popup(QCursor::pos());
            }
            break;
    }
}
