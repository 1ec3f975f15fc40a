// A plain window that owns a tray component, for tests that drive it in a real X session.
// --popup-menu gives the tray a popup menu, whose window is titled "Tray menu"; --minimise-itself
// makes the window minimise itself at its first paint, as the program's main window does.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QWidget>
#include <cstring>

#include "controls/VornSysTray.h"

namespace {

class TTestForm : public QWidget {
public:
    bool MinimiseAtFirstPaint = false;

protected:
    void paintEvent(QPaintEvent* Event) override {
        QWidget::paintEvent(Event);
        if (MinimiseAtFirstPaint) {
            MinimiseAtFirstPaint = false;
            setWindowState((windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication::setApplicationName("VornTrayTest");
    QApplication app(argc, argv);
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        icon.addFile(QString(":/icons/vorntelsrv-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(icon);

    QMenu menu;
    menu.setWindowTitle("Tray menu");
    menu.addAction("Restore");
    menu.addAction("Quit", &app, &QApplication::quit);

    TTestForm form;
    form.setWindowTitle("Tray test window");
    form.resize(320, 200);
    auto* tray = new TVornSysTray(&form);
    for (int arg = 1; arg < argc; ++arg) {
        if (std::strcmp(argv[arg], "--popup-menu") == 0) {
            tray->SetPopupMenu(&menu);
        } else if (std::strcmp(argv[arg], "--minimise-itself") == 0) {
            form.MinimiseAtFirstPaint = true;
        }
    }
    tray->Loaded();
    tray->SetHint("VornTelSrv v2.00");
    form.show();
    return app.exec();
}
