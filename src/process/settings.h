// The texts the whole launcher shares. Fixed before main runs; only
// launcherDigestAtStart changes, once, when the window is built. Tests may
// point the URLs elsewhere.
#pragma once

#include <string>

extern std::string updateBaseUrl; // ends with "/"
extern std::string fileListUrl;   // updateBaseUrl + "List.txt"
extern std::string patchNotesUrl;
extern std::string parentDirPrefix;  // "../"
extern std::string tempFolderPrefix; // "LAUNCHER_TEMP_EXE_FOLDER"
extern std::string launcherDigestAtStart;
// PEM certificates: when not empty, the only trust anchors for the update
// server's TLS connections; when empty the system's store decides.
extern std::string trustedCaPem;
// Lines of "ed25519 <base64>": when not empty, a list is applied only when
// one of these keys signed it; when empty lists are not signed.
extern std::string releasePublicKeys;
