// Lets a test or the demo read what a Qt program's windows show, without a
// hook in the program: loaded with LD_PRELOAD, it starts with the program's
// QApplication and keeps WINDOW_PROBE_DIR/<pid>.state up to date, one line
// per thing shown, fields split by tabs:
//   process  <pid>  <executable>
//   window   <class>  <title>
//   size     <class>  <width>  <height>                        (device pixels)
//   label    <object name>  <text>
//   button   <object name>  <text>  <1 if enabled>  <x>  <y>   (centre, screen)
//   progress <object name>  <value>  <maximum>
//   row      <object name>  <text>                            (item views)
// Backslash, tab and line end in a text are written as \\, \t and \n.
// It never ships: only tests and scripts/demo preload it.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

namespace {

QString Escaped(QString text) {
    return text.replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n");
}

QByteArray Describe() {
    QStringList lines;
    lines << QStringLiteral("process\t%1\t%2")
                 .arg(QCoreApplication::applicationPid())
                 .arg(Escaped(QCoreApplication::applicationFilePath()));
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) {
            continue;
        }
        lines << QStringLiteral("window\t%1\t%2")
                     .arg(QString::fromLatin1(window->metaObject()->className()),
                          Escaped(window->windowTitle()));
        lines << QStringLiteral("size\t%1\t%2\t%3")
                     .arg(QString::fromLatin1(window->metaObject()->className()))
                     .arg(qRound(window->width() * window->devicePixelRatioF()))
                     .arg(qRound(window->height() * window->devicePixelRatioF()));
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (label->isVisible()) {
                lines << QStringLiteral("label\t%1\t%2")
                             .arg(label->objectName(), Escaped(label->text()));
            }
        }
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->isVisible()) {
                const QPoint centre = button->mapToGlobal(button->rect().center());
                lines << QStringLiteral("button\t%1\t%2\t%3\t%4\t%5")
                             .arg(button->objectName(), Escaped(button->text()))
                             .arg(button->isEnabled() ? 1 : 0)
                             .arg(centre.x())
                             .arg(centre.y());
            }
        }
        for (QProgressBar* bar : window->findChildren<QProgressBar*>()) {
            lines << QStringLiteral("progress\t%1\t%2\t%3")
                         .arg(bar->objectName())
                         .arg(bar->value())
                         .arg(bar->maximum());
        }
        for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
            const QAbstractItemModel* model = view->model();
            for (int row = 0; model != nullptr && row < model->rowCount(); ++row) {
                lines << QStringLiteral("row\t%1\t%2")
                             .arg(view->objectName(),
                                  Escaped(model->index(row, 0).data().toString()));
            }
        }
    }
    return (lines.join('\n') + '\n').toUtf8();
}

void StartProbe() {
    const QString folder = qEnvironmentVariable("WINDOW_PROBE_DIR");
    if (folder.isEmpty()) {
        return;
    }
    const QString path =
        QStringLiteral("%1/%2.state").arg(folder).arg(QCoreApplication::applicationPid());
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* last = new QByteArray;
    QObject::connect(timer, &QTimer::timeout, [path, last] {
        const QByteArray state = Describe();
        if (state == *last) {
            return;
        }
        // Whole files only: a reader never sees half a state.
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(state) == state.size() && file.commit()) {
            *last = state;
        }
    });
    QObject::connect(timer, &QObject::destroyed, [last] { delete last; });
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartProbe)
