// Transfers that fail for a moment are tried again; the rest end the run.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "support/runfixture.h"

namespace {

const char* const kBig = "Game\\Data\\big.pak";

std::vector<std::string> RetryLines(const std::vector<std::string>& lines) {
    std::vector<std::string> retries;
    for (const std::string& line : lines) {
        if (line.rfind("Retrying ", 0) == 0) {
            retries.push_back(line);
        }
    }
    return retries;
}

// An HTTP date this many seconds from now.
QByteArray HttpDateIn(int seconds) {
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc().addSecs(seconds), "ddd, dd MMM yyyy hh:mm:ss")
        .toLatin1() +
           " GMT";
}

struct RetryCase {
    const char* name;
    // The big file's answers.
    void (*arrange)(HttpServer::Response&);
    std::vector<std::string> retries; // the retry lines, in order
    int requests;                     // for the big file
    bool upToDate;
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class RetryTest : public RunTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, EndsUpToDateOrFailsAsTheRuleSays) {
    const RetryCase& c = GetParam();
    Publish("Game\\Data\\small.dat", "unchanged");
    HttpServer::Response big;
    big.body = QByteArray(300000, 'b');
    for (int i = 0; i < big.body.size(); i += 7) {
        big.body[i] = static_cast<char>(i);
    }
    const QByteArray listed = big.body;
    c.arrange(big);
    Publish(kBig, big, DigestOf(listed));
    RunToEnd();
    const std::vector<std::string> lines = Logged();
    EXPECT_EQ(RetryLines(lines), c.retries) << testing::PrintToString(lines);
    EXPECT_EQ(server_.Requests(ServerPath(kBig)), c.requests);
    if (c.upToDate) {
        EXPECT_EQ(updateState, UpToDate);
        EXPECT_EQ(ReadInstalled(kBig), listed.toStdString());
        EXPECT_EQ(Holder().StatusText->text(), "Game is up to date");
        // A failed attempt's bytes are fetched again, and counted once.
        EXPECT_EQ(Window().downloadedBytes, listed.size());
    } else {
        EXPECT_EQ(updateState, Failed);
        EXPECT_FALSE(Installed(kBig));
        EXPECT_EQ(Holder().Play->text(), "Play Offline");
    }
    ExpectEveryTextFits();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RetryTest,
    ::testing::Values(
        RetryCase{"ResetOnce",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::ResetBody;
                      r.faultAfter = 100000;
                      r.faultTimes = 1;
                  },
                  {"Retrying Game/Data/big.pak in 0 s (RemoteHostClosedError)"},
                  2,
                  true},
        RetryCase{"CutTwice",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::CutBody;
                      r.faultAfter = 1000;
                      r.faultTimes = 2;
                  },
                  {"Retrying Game/Data/big.pak in 0 s (RemoteHostClosedError)",
                   "Retrying Game/Data/big.pak in 0 s (RemoteHostClosedError)"},
                  3,
                  true},
        RetryCase{"ServiceUnavailableTwice",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.faultTimes = 2;
                  },
                  {"Retrying Game/Data/big.pak in 0 s (HTTP 503)",
                   "Retrying Game/Data/big.pak in 0 s (HTTP 503)"},
                  3,
                  true},
        RetryCase{"TooManyRequestsWithRetryAfterSeconds",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.failStatus = 429;
                      r.retryAfter = "1";
                      r.faultTimes = 1;
                  },
                  {"Retrying Game/Data/big.pak in 1 s (HTTP 429)"},
                  2,
                  true},
        RetryCase{"RetryAfterAsADate",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.retryAfter = HttpDateIn(2);
                      r.faultTimes = 1;
                  },
                  {"Retrying Game/Data/big.pak in 2 s (HTTP 503)"},
                  2,
                  true},
        RetryCase{"GatewayTimeoutOnEveryAttempt",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.failStatus = 504;
                  },
                  std::vector<std::string>(5, "Retrying Game/Data/big.pak in 0 s (HTTP 504)"),
                  6,
                  false},
        RetryCase{"NotFoundIsNotTransient",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.failStatus = 404;
                  },
                  {},
                  1,
                  false},
        RetryCase{"ForbiddenIsNotTransient",
                  [](HttpServer::Response& r) {
                      r.fault = HttpServer::Fault::Status;
                      r.failStatus = 403;
                  },
                  {},
                  1,
                  false},
        RetryCase{"WrongBytesAreTriedOnceMore",
                  [](HttpServer::Response& r) { r.body[5] = 'X'; },
                  {"Retrying Game/Data/big.pak in 0 s (digest mismatch)"},
                  2,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The list and its signature are tried by the same rule; meanwhile the
// status says the run waits.
TEST_F(RunTest, TheListIsTriedAgainAndTheStatusSaysTheRunWaits) {
    HttpServer::Response list = HttpServer::Reply(200, "text/plain", ListText());
    list.fault = HttpServer::Fault::Status;
    list.retryAfter = "1";
    list.faultTimes = 1;
    server_.Serve("/LatestVersion/List.txt", list);
    listServed_ = true;
    Window();
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return Holder().StatusText->text() == "Waiting to retry..."; }, 5000));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(RetryLines(Logged()),
              std::vector<std::string>{"Retrying List.txt in 1 s (HTTP 503)"});
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt"), 2);
}

// A server that is gone for a moment: connections refused, then back.
TEST_F(RunTest, AnOutageOfTheServerIsWaitedOut) {
    retryTimes.unitMs = 100; // waits of up to 0.2, 0.4, 0.8, 1.6 and 3.2 s
    Publish("Game\\Data\\a.dat", "new a", false);
    server_.Outage(300);
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled("Game\\Data\\a.dat"), "new a");
    const std::vector<std::string> retries = RetryLines(Logged());
    ASSERT_FALSE(retries.empty());
    EXPECT_NE(retries.front().find("Retrying List.txt in "), std::string::npos);
    EXPECT_NE(retries.front().find(" (ConnectionRefusedError)"), std::string::npos);
}

// A server that asks for less load gets fewer transfers at once, and more
// again as they succeed.
TEST_F(RunTest, ABusyServerGetsFewerTransfersAtOnce) {
    for (int i = 0; i < 30; ++i) {
        HttpServer::Response busy;
        busy.body = QByteArray::number(i);
        busy.fault = HttpServer::Fault::Status;
        busy.faultTimes = 1;
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", busy, DigestOf(busy.body));
    }
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(RetryLines(Logged()).size(), 30u);
    // Halved down to one, then raised by one a round of successes.
    EXPECT_LT(Window().transfersAllowed, kMostTransfersAtOnce);
    EXPECT_GT(Window().transfersAllowed, 1u);
}

} // namespace
