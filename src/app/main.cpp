#include "app/application.h"

// Arguments are ignored: every start passes none, and none reaches the toolkit.
int main() {
    return LauncherMain();
}
