// The sample game of the demo and the end-to-end tests: a program with a
// window of its own, published and started as Torvaniel.exe.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("<h1>Torvaniel</h1><p>The sample game is running.</p>"
                                 "<p>Close this window to quit.</p>"));
    window.setObjectName(QStringLiteral("Game"));
    window.setWindowTitle(QStringLiteral("Torvaniel"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(480, 270);
    window.show();
    return application.exec();
}
