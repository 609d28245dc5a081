/*
 * Shows modal boxes through one helper, which makes an application object for the box's lifetime
 * when the process has none.
 */
#include "process/messagebox.h"

#include <QApplication>
#include <QMessageBox>

#include <memory>

#include "process/qtarguments.h"

namespace {

void ShowBox(QMessageBox::Icon icon, const std::string& caption, const std::string& text) {
    // The wrong-folder message comes before the launcher has an application
    // object; make one just for the box.
    std::unique_ptr<QtArguments> arguments;
    // Declared after the arguments, so it is destroyed before them: QApplication keeps using the
    // count and values it was given.
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr) {
        arguments = std::make_unique<QtArguments>();
        application = std::make_unique<QApplication>(arguments->Count(), arguments->Values());
    }
    // Made last and so destroyed first: no widget may outlive the application object.
    QMessageBox box(icon, QString::fromUtf8(caption.c_str()), QString::fromUtf8(text.c_str()),
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

void ShowMessageBox(const std::string& text) {
    ShowBox(QMessageBox::NoIcon, text, text);
}

void ShowErrorMessageBox(const std::string& caption, const std::string& text) {
    ShowBox(QMessageBox::Critical, caption, text);
}
