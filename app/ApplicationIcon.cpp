#include "app/ApplicationIcon.h"

#include <QApplication>
#include <QIcon>

void InstallApplicationIcon() {
    // The resource lives in a static library; without this the linker drops it.
    Q_INIT_RESOURCE(VornTelSrv);
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        icon.addFile(QStringLiteral(":/icons/vorntelsrv-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(icon);
}
