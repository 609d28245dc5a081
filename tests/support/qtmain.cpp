// main() for tests that need a QApplication: one for the whole process,
// made as the launcher makes its own.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/application.h"
#include "process/qtarguments.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS(); // CTest asking what there is: no display needed
    }
    PrepareApplication();
    QtArguments arguments;
    QApplication application(arguments.Count(), arguments.Values());
    return RUN_ALL_TESTS();
}
