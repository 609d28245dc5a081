#include "process/settings.h"

#include "server_settings.h"

// One translation unit, so they are made in this order: fileListUrl needs
// updateBaseUrl. (lowerCaseLetters and upperCaseLetters, which come first,
// live beside ToLower, the only code that reads them.)
std::string updateBaseUrl = TORVANIEL_UPDATE_BASE_URL;
std::string fileListUrl = updateBaseUrl + "List.txt";
std::vector<std::string> mirrorBaseUrls = [] {
    std::vector<std::string> urls;
    const std::string lines = TORVANIEL_MIRROR_URLS;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        urls.push_back(lines.substr(at, end - at));
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return urls;
}();
std::string patchNotesUrl = TORVANIEL_PATCH_NOTES_URL;
std::string parentDirPrefix = "../";
std::string tempFolderPrefix = "LAUNCHER_TEMP_EXE_FOLDER";
std::string launcherDigestAtStart;
bool digestInUrls = TORVANIEL_DIGEST_IN_URLS;
std::string trustedCaPem = TORVANIEL_TRUSTED_CA_PEM;
std::string releasePublicKeys = TORVANIEL_RELEASE_PUBLIC_KEYS;
