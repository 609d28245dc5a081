// The texts the whole launcher shares. Fixed before main runs; only
// launcherDigestAtStart changes, once, when the window is built. Tests may
// point the URLs elsewhere.
#pragma once

#include <string>
#include <vector>

extern std::string updateBaseUrl; // ends with "/"
extern std::string fileListUrl;   // updateBaseUrl + "List.txt"
// More base URLs that serve the same release, each ending with "/": the
// list comes from the first server that answers (updateBaseUrl first), the
// files from every one that does. Tests may set them.
extern std::vector<std::string> mirrorBaseUrls;
extern std::string patchNotesUrl;
extern std::string parentDirPrefix;  // "../"
extern std::string tempFolderPrefix; // "LAUNCHER_TEMP_EXE_FOLDER"
extern std::string launcherDigestAtStart;
// Whether a game file, its chunk index and its ranges are asked for with
// the start of the listed digest in the query ("?sha256=<16 hex digits>"):
// a static server ignores it, a cache keys on it, so no cache answers a
// new release with an old copy.
extern bool digestInUrls;
// PEM certificates: when not empty, the only trust anchors for the update
// server's TLS connections; when empty the system's store decides.
extern std::string trustedCaPem;
// Lines of "ed25519 <base64>": when not empty, a list is applied only when
// one of these keys signed it; when empty lists are not signed.
extern std::string releasePublicKeys;
