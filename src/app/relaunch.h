// A start from the install folder never shows the window: it copies the
// launcher into a numbered temporary folder and starts the copy there, so
// that an update can replace the installed launcher's own files.
#pragma once

#include <string>

// Removes the temporary folders numbered 1 to 10 that exist.
void DeleteOldTempFolders();

// Clears old copies, copies the launcher's top-level files and its
// platforms folder into the first free temporary folder, and starts
// TorvanielLauncher.exe there. Starts in one install folder take turns: a
// start holds the folder's turn (FolderLock::Kind::Turn) until its copy has
// claimed its own folder, then until this process ends. Empty when the copy
// was started; otherwise what failed and the system's reason, and nothing is
// left of the copy.
std::string RelaunchFromTempCopy();
