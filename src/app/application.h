// The program's entry and the application shell it runs.
#pragma once

#include "process/appholder.h"

class QApplication;

// The Fusion style, the dark palette and the style sheet.
void ApplyTheme();

// What must be set before the application is made: the display scale as
// the system gives it, the web view's shared contexts, the notes' scheme.
void PrepareApplication();

// Builds the application and the window, runs the event loop, and tears
// both down, the window first.
void RunApplication(AppHolder& holder);

// Tells the start from the install folder (make a temporary copy and start
// it) from the start of that copy (check the folder, run the window) by the
// current directory alone. Always 0.
int LauncherMain();
