// Saves what an X window shows, as the screen has it, to a PNG file.
//   window_shot WINDOW_ID OUT.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_shot WINDOW_ID OUT.png\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    const WId window = std::strtoul(argv[1], nullptr, 0);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "window_shot: could not save window %s to %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
