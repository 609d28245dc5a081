// A release through a cache: Debian's varnish in front of nginx, keeping
// every file an hour and the list not at all. A new release published at
// the origin while the cache still holds the last one's files is installed
// as released, each changed file fetched once from the origin.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/runfixture.h"
#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

class CacheTest : public RunTest {
public:
    void SetUp() override {
        RunTest::SetUp();
        origin_ = HttpServer::FreePort();
        cache_ = HttpServer::FreePort();
        // The launcher the install holds, as the release holds it: no
        // update of itself.
        web_.Write("www/LatestVersion/Game/TorvanielLauncher/Release/TorvanielLauncher.exe",
                   "installed launcher");
        const CommandResult nginx = RunCommand(
            "bash -c 'source \"" NGINX_HELPER "\" && start_nginx \"" + web_.Native("www") +
            "\" \"" + web_.Native("nginx") + "\" " + std::to_string(origin_) + " \"" +
            web_.Native("origin.log") + "\" </dev/null >/dev/null 2>&1 && echo $nginx_pid'");
        ASSERT_EQ(nginx.exitCode, 0) << ReadWhole(web_.Native("nginx/error.log"));
        nginxPid_ = std::atoi(nginx.output.c_str());
        const CommandResult varnish =
            RunCommand(std::string(VARNISH_HELPER) + " start '" + web_.Native("varnish") + "' " +
                       std::to_string(cache_) + " " + std::to_string(origin_) + " 2>&1");
        ASSERT_EQ(varnish.exitCode, 0) << varnish.output;
        SetBaseUrl("http://127.0.0.1:" + std::to_string(cache_) + "/LatestVersion/");
    }
    void TearDown() override {
        RunCommand(std::string(VARNISH_HELPER) + " stop '" + web_.Native("varnish") + "'");
        if (nginxPid_ > 0) {
            kill(nginxPid_, SIGTERM);
        }
        RunTest::TearDown();
    }

    // The release at the origin: these files, and the list of them.
    void PublishAtOrigin(const std::map<std::string, std::string>& files) {
        for (const auto& [path, bytes] : files) {
            web_.Write("www/LatestVersion/" + path, bytes);
        }
        const CommandResult published = RunCommand(std::string(RELEASE_PUBLISH) + " '" +
                                                   web_.Native("www/LatestVersion") + "' 2>&1");
        ASSERT_EQ(published.exitCode, 0) << published.output;
        listServed_ = true; // by nginx, not by the fixture's server
    }
    // Requests for the path that reached the origin.
    int AtOrigin(const std::string& path) {
        std::istringstream lines(ReadWhole(web_.Native("origin.log")));
        const std::regex request("\"GET /LatestVersion/" + path + "(\\?[^ ]*)? HTTP");
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += std::regex_search(line, request) ? 1 : 0;
        }
        return count;
    }

    TempDir web_;
    int origin_ = 0;
    int cache_ = 0;
    int nginxPid_ = -1;
};

TEST_F(CacheTest, ANewReleaseThroughACacheThatHoldsTheLastIsInstalledAsReleased) {
    // A launcher that asks for paths alone fills the cache with release one.
    digestInUrls = false;
    PublishAtOrigin({{"Game/Data/kept.dat", "kept in both"},
                     {"Game/Data/changed.dat", "release one"},
                     {"Game/Data/grown.dat", "release one"}});
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());

    // The next release, while the cache holds the last one's files for an
    // hour: the same names, new bytes, and a new file. (A list of another
    // size: nginx's validator is the list's size and second, and this
    // release comes within the second.)
    PublishAtOrigin({{"Game/Data/changed.dat", "release two"},
                     {"Game/Data/grown.dat", "release two, and longer"},
                     {"Game/Data/new.dat", "new in release two"}});
    // Asked for by path alone, the cache answers with the copies it holds,
    // which no digest of the new list matches: the run ends, and the
    // player's copy stays as it was.
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(ReadInstalled("Game\\Data\\changed.dat"), "release one");

    // Asked for with their digests, the new files come from the origin
    // through the same cache: each changed file once.
    digestInUrls = true;
    StartAgain();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled("Game\\Data\\changed.dat"), "release two");
    EXPECT_EQ(ReadInstalled("Game\\Data\\grown.dat"), "release two, and longer");
    EXPECT_EQ(ReadInstalled("Game\\Data\\new.dat"), "new in release two");
    // Once for release one, by path, and once for release two.
    EXPECT_EQ(AtOrigin("Game/Data/changed.dat"), 2);
    EXPECT_EQ(AtOrigin("Game/Data/grown.dat"), 2);
    EXPECT_EQ(AtOrigin("Game/Data/new.dat"), 1);
    EXPECT_EQ(AtOrigin("Game/Data/kept.dat"), 1);
}

} // namespace
