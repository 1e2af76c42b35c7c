// The window's idle figure has a second reference: what Qt's own event loop
// costs to do the least our window does while it waits — a window shown,
// and a 100 ms timer (coarse, as the window's) that lists the hidraw class
// directory. Runs until stopped.
#include <dirent.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(320, 120);
    window.show();
    QTimer poll;
    poll.setTimerType(Qt::CoarseTimer);
    QObject::connect(&poll, &QTimer::timeout, [] {
        if (DIR* dir = opendir("/sys/class/hidraw")) {
            while (readdir(dir) != nullptr) {
            }
            closedir(dir);
        }
    });
    poll.start(100);
    return app.exec();
}
