#pragma once

#include <string>

// A modal box whose caption and text are both `text`, with one OK button.
// Returns when it is closed. Works before the application object exists.
void ShowMessageBox(const std::string& text);

// A modal error box with its own caption and one OK button.
void ShowErrorMessageBox(const std::string& caption, const std::string& text);
