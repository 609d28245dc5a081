// A release on more than one server: the list from the first that answers,
// the files from every one that does, each server held on its own, and
// every byte checked against the list whichever server sent it.
#include <gtest/gtest.h>

#include "process/settings.h"
#include "support/runfixture.h"

namespace {

std::string FileName(int i) {
    return "Game\\Data\\f" + std::to_string(i) + ".dat";
}

class MirrorTest : public RunTest {
    friend void RunWithOneDown(MirrorTest&, HttpServer&, HttpServer&);

public:
    void SetUp() override {
        RunTest::SetUp();
        mirrorBaseUrls = {mirror_.Origin() + "/LatestVersion/"};
    }
    void TearDown() override {
        RunTest::TearDown();
        mirrorBaseUrls.clear();
    }
    // `count` files, on both servers, with the list.
    void PublishOnBoth(int count) {
        for (int i = 0; i < count; ++i) {
            Publish(FileName(i), "file " + QByteArray::number(i), false);
        }
        ServeList();
        mirror_.ServeAllOf(server_);
    }
    int FileRequests(const HttpServer& server, int count) const {
        int requests = 0;
        for (int i = 0; i < count; ++i) {
            requests += server.Requests(ServerPath(FileName(i)));
        }
        return requests;
    }
    void ExpectInstalled(int count) {
        ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(ReadInstalled(FileName(i)), "file " + std::to_string(i));
        }
    }
    std::string Origin(const HttpServer& server) const {
        return server.Origin() + "/LatestVersion/";
    }
    bool LoggedLine(const std::string& line) {
        const std::vector<std::string> lines = Logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    HttpServer mirror_;
};

// With both up, the list comes from the first, and the files from both.
TEST_F(MirrorTest, FilesAreSpreadOverEveryServerThatAnswers) {
    const int count = 60;
    PublishOnBoth(count);
    RunToEnd();
    ExpectInstalled(count);
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt"), 1);
    EXPECT_EQ(mirror_.Requests("/LatestVersion/List.txt"), 0);
    EXPECT_GE(FileRequests(server_, count), 10);
    EXPECT_GE(FileRequests(mirror_, count), 10);
    EXPECT_EQ(FileRequests(server_, count) + FileRequests(mirror_, count), count);
}

// A server that is down is held, and the other carries the run: the files,
// and the list too when the first is the one down. The log names it, once
// a hold.
void RunWithOneDown(MirrorTest& test, HttpServer& down, HttpServer& up) {
    retryTimes.leastHoldMs = 300; // a probe of the one down now and then
    const int count = 40;
    test.PublishOnBoth(count);
    const std::string held = "Server " + test.Origin(down) +
                             " failed (ConnectionRefusedError): its files go to the others";
    down.Outage(600000);
    test.RunToEnd();
    test.ExpectInstalled(count);
    EXPECT_EQ(test.FileRequests(up, count), count);
    const std::vector<std::string> lines = test.Logged();
    EXPECT_GE(std::count(lines.begin(), lines.end(), held), 1) << testing::PrintToString(lines);
    EXPECT_LE(std::count(lines.begin(), lines.end(), held), 10) << testing::PrintToString(lines);
}

TEST_F(MirrorTest, AMirrorThatIsDownIsHeldAndTheFirstCarriesTheRun) {
    RunWithOneDown(*this, mirror_, server_);
}

// A server that has failed for longer than an outage may last ends no run
// that another server carries: it is left alone for the run.
TEST_F(MirrorTest, AMirrorDownLongerThanAnOutageLastsIsLeftAndTheRunGoesOn) {
    retryTimes.mostOutageMs = 0; // its every fault after the first is past it
    RunWithOneDown(*this, mirror_, server_);
}

TEST_F(MirrorTest, AFirstServerThatIsDownIsHeldAndTheMirrorCarriesTheRun) {
    RunWithOneDown(*this, server_, mirror_);
    EXPECT_EQ(mirror_.Requests("/LatestVersion/List.txt"), 1);
}

// Bytes that one server sends wrong come from the other, checked as always;
// the log says which server sent them.
TEST_F(MirrorTest, WrongBytesFromOneServerComeRightFromTheOther) {
    PublishOnBoth(1);
    HttpServer::Response wrong;
    wrong.body = "file X";
    server_.Serve(ServerPath(FileName(0)), wrong);
    RunToEnd();
    ExpectInstalled(1);
    EXPECT_EQ(server_.Requests(ServerPath(FileName(0))), 1);
    EXPECT_EQ(mirror_.Requests(ServerPath(FileName(0))), 1);
    EXPECT_TRUE(LoggedLine("Server " + Origin(server_) + " sent " + AsShown("Game/Data/f0.dat") +
                           " not as listed"))
        << testing::PrintToString(Logged());
}

// Wrong on both: the run ends as a wrong file always ends it.
TEST_F(MirrorTest, WrongBytesFromEveryServerEndTheRun) {
    PublishOnBoth(1);
    HttpServer::Response wrong;
    wrong.body = "file X";
    server_.Serve(ServerPath(FileName(0)), wrong);
    mirror_.Serve(ServerPath(FileName(0)), wrong);
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_FALSE(Installed(FileName(0)));
}

} // namespace
