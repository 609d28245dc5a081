#include "process/settings.h"

#include "platform/text.h"
#include "server_settings.h"

// One translation unit, so they are made in this order: fileListUrl needs
// updateBaseUrl. (lowerCaseLetters and upperCaseLetters, which come first,
// live beside ToLower, the only code that reads them.)
std::string updateBaseUrl = TORVANIEL_UPDATE_BASE_URL;
std::string fileListUrl = updateBaseUrl + "List.txt";
std::vector<std::string> mirrorBaseUrls = [] {
    TextList urls;
    Split(TORVANIEL_MIRROR_URLS, "\n", urls); // each line ends with one
    urls.pop_back();
    return urls;
}();
std::string patchNotesUrl = TORVANIEL_PATCH_NOTES_URL;
std::string parentDirPrefix = "../";
std::string tempFolderPrefix = "LAUNCHER_TEMP_EXE_FOLDER";
std::string launcherDigestAtStart;
bool digestInUrls = TORVANIEL_DIGEST_IN_URLS;
std::string trustedCaPem = TORVANIEL_TRUSTED_CA_PEM;
std::string releasePublicKeys = TORVANIEL_RELEASE_PUBLIC_KEYS;
