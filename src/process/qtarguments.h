// What a QApplication is given: the program's own path and nothing else, so
// no option ever reaches the toolkit. Must outlive the application object.
#pragma once

#include <string>

class QtArguments {
public:
    QtArguments();
    QtArguments(const QtArguments&) = delete;
    QtArguments& operator=(const QtArguments&) = delete;

    int& Count() { return count_; }
    char** Values() { return values_; }

private:
    std::string program_;
    int count_ = 1;
    char* values_[2];
};
