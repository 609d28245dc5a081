#include "messagebox.h"

#include <QApplication>
#include <QMessageBox>

#include <memory>

#include "qtarguments.h"

void ShowMessageBox(const std::string& text) {
    // The wrong-folder message comes before the launcher has an application
    // object; make one just for the box.
    std::unique_ptr<QtArguments> arguments;
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr) {
        arguments = std::make_unique<QtArguments>();
        application = std::make_unique<QApplication>(arguments->Count(), arguments->Values());
    }
    const QString message = QString::fromUtf8(text.c_str());
    QMessageBox box(QMessageBox::NoIcon, message, message, QMessageBox::Ok);
    box.exec();
}
