// main() for tests that need a QApplication: one for the whole process,
// made as the launcher makes its own.
#include <gtest/gtest.h>

#include <QApplication>

#include "process/qtarguments.h"
#include "window/patchnotes.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS(); // CTest asking what there is: no display needed
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    RegisterPatchNotesScheme();
    QtArguments arguments;
    QApplication application(arguments.Count(), arguments.Values());
    return RUN_ALL_TESTS();
}
