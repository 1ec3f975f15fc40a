// A plain window that owns a tray component, for tests that drive it in a real X session.
// --popup-menu gives the tray a popup menu, whose window is titled "Tray menu".

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QWidget>
#include <cstring>

#include "controls/VornSysTray.h"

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

    QWidget form;
    form.setWindowTitle("Tray test window");
    form.resize(320, 200);
    auto* tray = new TVornSysTray(&form);
    if (argc > 1 && std::strcmp(argv[1], "--popup-menu") == 0) {
        tray->SetPopupMenu(&menu);
    }
    tray->Loaded();
    tray->SetHint("VornTelSrv v2.00");
    form.show();
    return app.exec();
}
