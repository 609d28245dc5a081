// Transfers that fail for a moment are tried again; the rest end the run.
#include <gtest/gtest.h>

#include "platform/time.h"
#include "process/playersettings.h"
#include "support/helperprocess.h"
#include "support/links.h"
#include "support/runfixture.h"
#include "update/resumenote.h"
#include "update/server.h"
#include "window/settingsdialog.h"

#include <QDoubleSpinBox>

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
#ifdef _WIN32
    // Under Wine the toolkit now and then sends a cut request once more on
    // its own, and drops the answer: at most one such request an attempt
    // that was retried, besides the launcher's own. Its resend may also meet
    // the next cut in the launcher's stead, which then retries once less.
    const std::vector<std::string> retried = RetryLines(lines);
    const std::vector<std::string> expected = AsShown(c.retries);
    EXPECT_TRUE(retried.size() <= expected.size() && retried.size() + 1 >= expected.size() &&
                std::equal(retried.begin(), retried.end(), expected.begin()))
        << testing::PrintToString(lines);
    EXPECT_GE(server_.Requests(ServerPath(kBig)), c.requests);
    EXPECT_LE(server_.Requests(ServerPath(kBig)),
              c.requests + static_cast<int>(RetryLines(lines).size()));
#else
    EXPECT_EQ(RetryLines(lines), AsShown(c.retries)) << testing::PrintToString(lines);
    EXPECT_EQ(server_.Requests(ServerPath(kBig)), c.requests);
#endif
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
    ::testing::Values(RetryCase{"ResetOnce",
                                [](HttpServer::Response& r) {
                                    r.fault = HttpServer::Fault::ResetBody;
                                    r.faultAfter = 100000;
                                    r.faultTimes = 1;
                                },
                                {"Retrying Game/Data/big.pak now (RemoteHostClosedError)"},
                                2,
                                true},
                      RetryCase{"CutTwice",
                                [](HttpServer::Response& r) {
                                    r.fault = HttpServer::Fault::CutBody;
                                    r.faultAfter = 1000;
                                    r.faultTimes = 2;
                                },
                                {"Retrying Game/Data/big.pak now (RemoteHostClosedError)",
                                 "Retrying Game/Data/big.pak now (RemoteHostClosedError)"},
                                3,
                                true},
                      RetryCase{"ServiceUnavailableTwice",
                                [](HttpServer::Response& r) {
                                    r.fault = HttpServer::Fault::Status;
                                    r.faultTimes = 2;
                                },
                                {"Retrying Game/Data/big.pak now (HTTP 503)",
                                 "Retrying Game/Data/big.pak now (HTTP 503)"},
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
                      RetryCase{"GatewayTimeoutOnEveryAttempt",
                                [](HttpServer::Response& r) {
                                    r.fault = HttpServer::Fault::Status;
                                    r.failStatus = 504;
                                    retryTimes.mostOutageMs = 0; // see AServerThatNeverComesBack
                                },
                                {"Retrying Game/Data/big.pak now (HTTP 504)"},
                                2,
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
                                {"Retrying Game/Data/big.pak now (digest mismatch)"},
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

// Retry-After as an HTTP date: the wait is until then, in whole seconds
// (the date has no finer ones).
TEST_F(RunTest, RetryAfterAsADateIsWaitedFor) {
    Publish("Game\\Data\\small.dat", "unchanged");
    HttpServer::Response busy;
    busy.body = "the new file";
    busy.fault = HttpServer::Fault::Status;
    busy.retryAfterDateIn = 2;
    busy.faultTimes = 1;
    Publish(kBig, busy, DigestOf(busy.body));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled(kBig), "the new file");
    const std::vector<std::string> retries = RetryLines(Logged());
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0] == AsShown("Retrying Game/Data/big.pak in 2 s (HTTP 503)") ||
                retries[0] == AsShown("Retrying Game/Data/big.pak in 1 s (HTTP 503)"))
        << retries[0];
}

// A server that is gone for a moment: connections refused, then back.
TEST_F(RunTest, AnOutageOfTheServerIsWaitedOut) {
    retryTimes.unitMs = 100; // waits of up to 0.2, 0.4, 0.8, 1.6, 3.2 s and more
    Publish("Game\\Data\\a.dat", "new a", false);
    server_.OutageFromNextRequest(600);
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled("Game\\Data\\a.dat"), "new a");
    const std::vector<std::string> retries = RetryLines(Logged());
    ASSERT_FALSE(retries.empty());
    EXPECT_EQ(retries.front().rfind("Retrying List.txt in ", 0), 0u) << retries.front();
}

// A server that asks for less load gets fewer transfers at once, and more
// again as they succeed.
TEST_F(RunTest, ABusyServerGetsFewerTransfersAtOnce) {
    retryTimes.leastHoldMs = 300; // the answers in flight end within the hold
    for (int i = 0; i < 30; ++i) {
        HttpServer::Response busy;
        busy.body = QByteArray::number(i);
        busy.fault = HttpServer::Fault::Status;
        busy.faultTimes = 1;
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", busy, DigestOf(busy.body));
    }
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    // One line a hold of the server, not one a file.
    EXPECT_LT(RetryLines(Logged()).size(), 30u);
    // Halved, then raised by one a round of successes.
    EXPECT_LT(Window().servers[0].TransfersAllowed(), kMostTransfersAtOnce);
    EXPECT_GT(Window().servers[0].TransfersAllowed(), 1u);
}

// The waits of the program itself, shortened alike: a hold of at least
// 20 ms, a unit of 20 ms, and an outage bound of `outageMs`.
void ProgramsWaits(std::int64_t outageMs) {
    retryTimes.unitMs = 20;
    retryTimes.leastHoldMs = 20;
    retryTimes.servingWindowMs = RetryTimes{}.servingWindowMs;
    retryTimes.mostOutageMs = outageMs;
}

// The i-th of the files below, as the list names it.
std::string FileName(int i) {
    return "Game\\Data\\f" + std::to_string(i) + ".dat";
}

// Files of a few bytes each, `count` of them, answered as `arrange` says.
void PublishFiles(RunTest& run, int count, void (*arrange)(HttpServer::Response&) = nullptr) {
    for (int i = 0; i < count; ++i) {
        HttpServer::Response file;
        file.body = "file " + QByteArray::number(i);
        const QByteArray listed = file.body;
        if (arrange != nullptr) {
            arrange(file);
        }
        run.Publish(FileName(i), file, DigestOf(listed));
    }
}

int GameFileRequests(const HttpServer& server, int count) {
    int requests = 0;
    for (int i = 0; i < count; ++i) {
        requests += server.Requests(RunTest::ServerPath(FileName(i)));
    }
    return requests;
}

// The server goes away just after the list, for a while: the server is held,
// not each file, so the outage the run survives is the same however many
// files are queued (each file's own eight attempts, with many queued, ran
// out long before the server came back).
TEST_F(RunTest, AnOutageAfterTheListIsSurvivedWhateverTheQueue) {
    for (const int count : {1, 51, 2001}) {
        SCOPED_TRACE(count);
        StartAgain();
        records_.clear();
        // Four times the outage: beside the other suites under a sanitizer
        // the first probe after it can come seconds late. (Each file's own
        // eight attempts, with many queued, run out within a second.)
        ProgramsWaits(12000);
        PublishFiles(*this, count);
        ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheList());
        // (A request for the list that the toolkit sends once more on its
        // own, as it now and then does under Wine, is no game file's.)
        server_.OutageFromNextRequest(3000, "/LatestVersion/List.txt");
        // 2,001 files under Wine beside the other suites take their time.
        RunToEnd(180000);
        // A run that failed says how: the log's last lines, one a line.
        const std::vector<std::string> logged = Logged();
        std::string end;
        for (std::size_t i = logged.size() - std::min<std::size_t>(logged.size(), 40);
             i < logged.size(); ++i) {
            end += logged[i] + "\n";
        }
        ASSERT_EQ(updateState, UpToDate) << "the log's end:\n" << end;
        EXPECT_EQ(ReadInstalled(FileName(count - 1)), "file " + std::to_string(count - 1));
        EXPECT_LE(RetryLines(logged).size(), 40u) << "one line a hold, not one a file";
    }
}

// A transfer that hangs while the server fails (sent before it failed, on a
// connection the fault does not end) holds no probe back: the server is
// probed while it hangs, the other files come once it answers again, and
// the hung one's own stall check, long after, only tries that file again.
// (Counted as in flight, it kept every probe back until it ended, and the
// server's fault, long mended by then, ended the run.)
TEST_F(RunTest, ATransferThatHangsWhileTheServerFailsHoldsNoProbeBack) {
    ProgramsWaits(2500);
    retryTimes.servingWindowMs = 0; // every first-wave reset is the server's
    lowSpeedMilliseconds = 6000;    // the hung transfer's end: past the fault's
    HttpServer::Response hung;
    hung.body = "file 0";
    hung.fault = HttpServer::Fault::StallBody;
    hung.faultAfter = 2;
    hung.faultTimes = 1;
    Publish(FileName(0), hung, DigestOf(hung.body));
    const int count = 40;
    for (int i = 1; i < count; ++i) {
        HttpServer::Response reset;
        reset.body = "file " + QByteArray::number(i);
        reset.fault = HttpServer::Fault::ResetBody;
        reset.faultTimes = 1;
        Publish(FileName(i), reset, DigestOf(reset.body));
    }
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled(FileName(0)), "file 0");
    EXPECT_EQ(ReadInstalled(FileName(count - 1)), "file " + std::to_string(count - 1));
    EXPECT_EQ(server_.Requests(ServerPath(FileName(0))), 2);
}

// A server that resets every connection for good: the run ends by time, not
// by a count, asks at most some 50 times a second (one probe a hold, plus
// what was in flight when it began), and logs one line a hold.
TEST_F(RunTest, AServerThatNeverComesBackEndsTheRunByTimeAndAsksLittle) {
    ProgramsWaits(3000);
    const int count = 2000;
    PublishFiles(*this, count, [](HttpServer::Response& r) {
        r.fault = HttpServer::Fault::ResetBody;
        r.faultAfter = 0;
    });
    const std::int64_t started = SteadyNanoseconds();
    RunToEnd();
    const double seconds = static_cast<double>(SteadyNanoseconds() - started) / 1e9;
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to connect to server");
    EXPECT_GE(seconds, 3.0);
    EXPECT_LE(GameFileRequests(server_, count), 15 + 50 * seconds);
    const std::vector<std::string> lines = Logged();
    EXPECT_LE(RetryLines(lines).size(), 300u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to connect to the server"), 1);
}

// A file that fails while the server serves the others is the file's own
// fault: its attempts count, and its last one ends the run.
TEST_F(RunTest, AFileThatFailsWhileTheOthersComeUsesItsOwnAttempts) {
    // (Once the others are in, its faults are the server's, and the outage
    // bound ends the run.)
    ProgramsWaits(3000);
    retryTimes.mostAttempts = 3;
    PublishFiles(*this, 80, [](HttpServer::Response& r) {
        r.pieces = 4;
        r.pieceDelayMs = 100; // the others keep the server busy, and succeed
    });
    HttpServer::Response broken;
    broken.body = QByteArray(50000, 'r');
    broken.fault = HttpServer::Fault::ResetBody;
    broken.faultAfter = 100;
    Publish("Game\\Data\\broken.dat", broken, DigestOf(broken.body));
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    // (Its first attempt may end before any other file came: then it was
    // the server's fault, and no attempt of the file's.)
    const int requests = server_.Requests(ServerPath("Game\\Data\\broken.dat"));
    EXPECT_GE(requests, 3);
    EXPECT_LE(requests, 4);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to connect to server");
    EXPECT_EQ(ReadInstalled("Game\\Data\\f0.dat"), "file 0");
}

// Retry-After: a wait the run can afford is waited out; a longer one ends
// the run at once, with the server's answer in the log.
TEST_F(RunTest, ARetryAfterLongerThanARunWaitsEndsItAtOnce) {
    ProgramsWaits(60000);
    HttpServer::Response busy;
    busy.body = "later";
    busy.fault = HttpServer::Fault::Status;
    busy.retryAfter = "600";
    Publish("Game\\Data\\busy.dat", busy, DigestOf(busy.body));
    const std::int64_t started = SteadyNanoseconds();
    RunToEnd();
    EXPECT_LT(SteadyNanoseconds() - started, 10LL * 1000000000);
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(server_.Requests(ServerPath("Game\\Data\\busy.dat")), 1);
    const std::vector<std::string> lines = LoggedFrom("The server asked");
    EXPECT_EQ(lines, (std::vector<std::string>{"The server asked to be asked again in 600 s",
                                               "Server answered HTTP 503"}));
    EXPECT_EQ(Holder().StatusText->text(), "Update server error");
}

// While the run waits for the server, Play Offline can be pressed: the run
// ends as the server's failure would end it, and the game starts.
TEST_F(RunTest, PlayOfflineCanBePressedWhileTheRunWaitsForTheServer) {
    ProgramsWaits(60000);
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    InstallHelper(game, "exit");
    Publish("Game\\Torvaniel\\Code\\Current\\Release\\Torvaniel.exe",
            QByteArray::fromStdString(ReadWhole(game)));
    HttpServer::Response busy;
    busy.body = "later";
    busy.fault = HttpServer::Fault::Status;
    busy.retryAfter = "5";
    Publish("Game\\Data\\busy.dat", busy, DigestOf(busy.body));
    ServeList();
    listServed_ = true;
    Window().show();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return Holder().StatusText->text() == "Waiting to retry..." &&
                   Holder().Play->isEnabled();
        },
        10000));
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    ExpectEveryTextFits();
    QTimer::singleShot(0, [this] { QTest::mouseClick(Holder().Play, Qt::LeftButton); });
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    EXPECT_EQ(AwaitFinished(game).Get("argc"), "1");
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "Update server error");
    EXPECT_EQ(Logged().back(), "Server answered HTTP 503");
    EXPECT_EQ(server_.Requests(ServerPath("Game\\Data\\busy.dat")), 1);
}

// A storm of 429 on every file is waited out with few requests: those
// waiting for their retry keep their places, and one probe a hold asks.
TEST_F(RunTest, AStormOfTooManyRequestsIsWaitedOutWithFewRequests) {
    ProgramsWaits(60000);
    const int count = 300;
    PublishFiles(*this, count);
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitTheList());
    server_.StatusFor(429, 2000);
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_LE(GameFileRequests(server_, count), 400);
}

// A large file, as the server has it: with an ETag and ranges.
HttpServer::Response LargeFile(int size, HttpServer::Ranges ranges = HttpServer::Ranges::Honour) {
    HttpServer::Response large;
    large.body = QByteArray(size, '\0');
    std::uint32_t seed = 12345;
    for (char& byte : large.body) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    large.etag = "\"v1\"";
    large.ranges = ranges;
    return large;
}

// The first byte a request asked for with its Range, or -1.
qint64 RangeStart(const QByteArray& request) {
    const int at = request.indexOf("Range: bytes=");
    return at < 0 ? -1 : request.mid(at + 13, request.indexOf('-', at) - at - 13).toLongLong();
}

struct ResumeCase {
    const char* name;
    HttpServer::Ranges ranges;
    std::vector<std::string> retries;
    bool asksForTheRest; // the second request asks for a range, and gets it
};

void PrintTo(const ResumeCase& c, std::ostream* out) {
    *out << c.name;
}

class ResumeTest : public RunTest, public ::testing::WithParamInterface<ResumeCase> {};

// A cut transfer of a large file goes on where it was cut; a server that
// does not answer the range as asked gets the whole file asked for.
TEST_P(ResumeTest, ACutLargeFileIsResumedOrFetchedWhole) {
    const ResumeCase& c = GetParam();
    HttpServer::Response large = LargeFile(3 * 1024 * 1024, c.ranges);
    const QByteArray listed = large.body;
    large.fault = HttpServer::Fault::ResetBody;
    large.faultAfter = 2 * 1024 * 1024;
    large.faultTimes = 1;
    Publish(kBig, large, DigestOf(listed));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled(kBig), listed.toStdString());
    EXPECT_EQ(RetryLines(Logged()), AsShown(c.retries));
    const qint64 start = RangeStart(server_.LastRequest(ServerPath(kBig)));
    if (c.asksForTheRest) {
        // The rest only: what the first attempt kept is not sent again.
        EXPECT_GT(start, 0);
        EXPECT_LE(start, large.faultAfter);
        EXPECT_EQ(server_.BytesSent(ServerPath(kBig)), large.faultAfter + listed.size() - start);
        EXPECT_NE(server_.LastRequest(ServerPath(kBig)).indexOf("If-Range: \"v1\""), -1);
    } else {
        EXPECT_GE(server_.Requests(ServerPath(kBig)), 2);
    }
    EXPECT_EQ(Window().downloadedBytes, listed.size());
    EXPECT_FALSE(Installed("Game\\Data\\big.pak.part"));
    EXPECT_FALSE(Installed("Game\\Data\\big.pak.resume"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ResumeTest,
    ::testing::Values(ResumeCase{"RangeHonoured",
                                 HttpServer::Ranges::Honour,
                                 {"Retrying Game/Data/big.pak now (RemoteHostClosedError)"},
                                 true},
                      ResumeCase{"WholeFileInAnswerToARange",
                                 HttpServer::Ranges::WholeBody,
                                 {"Retrying Game/Data/big.pak now (RemoteHostClosedError)"},
                                 false},
                      ResumeCase{"RangeAtTheWrongOffset",
                                 HttpServer::Ranges::WrongOffset,
                                 {"Retrying Game/Data/big.pak now (RemoteHostClosedError)",
                                  "Retrying Game/Data/big.pak now (not the range asked for)"},
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every answer cut after 4 MiB: each attempt moves the part on, and none of
// them counts against the file, which arrives in one run.
TEST_F(RunTest, AnAttemptThatMovedThePartOnIsNoFailure) {
    HttpServer::Response large = LargeFile(64 * 1024 * 1024);
    const QByteArray listed = large.body;
    large.fault = HttpServer::Fault::ResetBody;
    large.faultAfter = 4 * 1024 * 1024;
    large.faultTimes = 1000;
    Publish(kBig, large, DigestOf(listed));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(RetryLines(Logged()));
    EXPECT_EQ(DigestOf(ReadInstalled(kBig)), DigestOf(listed));
    EXPECT_GE(server_.Requests(ServerPath(kBig)), 16);
}

// A large file that comes slowly, published, with the run on its way to it
// and the window shown: for a player to pause it.
HttpServer::Response StartWithASlowLargeFile(RunTest& run) {
    HttpServer::Response large = LargeFile(6 * 1024 * 1024);
    large.pieces = 300; // 3 s in all
    large.pieceDelayMs = 10;
    run.Publish(kBig, large, DigestOf(large.body));
    run.ServeList();
    run.listServed_ = true;
    run.Window().show();
    return large;
}

// The size of the large file's kept part.
std::int64_t KeptPartSize(RunTest& run) {
    return static_cast<std::int64_t>(
        std::filesystem::file_size(run.dir_.Native(RunTest::Native(kBig) + ".part")));
}

// Pauses the downloads from the keyboard, once the large file is on its
// way; what the progress counted just before.
std::int64_t PauseOnTheWay(RunTest& run) {
    EXPECT_TRUE(
        QTest::qWaitFor([&run] { return run.Window().downloadedBytes > (1 << 20); }, 20000));
    const std::int64_t counted = run.Window().downloadedBytes;
    QTest::keyClick(run.Window().ui->Pause, Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&run] { return run.Window().activeDownloads.empty(); }, 5000));
    return counted;
}

// The player pauses mid-download: the transfer stops and keeps its part,
// with every byte that had come; nothing is asked for while paused, the rate
// shows 0 and Play Offline can be pressed; Resume asks for the rest alone.
TEST_F(RunTest, APausedDownloadStopsAndResumesFromItsPart) {
    const HttpServer::Response large = StartWithASlowLargeFile(*this);
    const std::int64_t counted = PauseOnTheWay(*this);
    EXPECT_EQ(Window().ui->Pause->text(), "Resume");
    EXPECT_EQ(Holder().StatusText->text(), "Paused");
    EXPECT_TRUE(Holder().PercentageText->text().contains("(0 KB/s)"))
        << Holder().PercentageText->text().toStdString();
    EXPECT_TRUE(Holder().Play->isEnabled());
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    ExpectEveryTextFits();
    const int requests = server_.Requests(ServerPath(kBig));
    QTest::qWait(500);
    EXPECT_EQ(server_.Requests(ServerPath(kBig)), requests);
    const std::int64_t kept = KeptPartSize(*this);
    EXPECT_GE(kept, counted);
    EXPECT_EQ(Window().downloadedBytes, kept); // the bar does not go back

    QTest::mouseClick(Window().ui->Pause, Qt::LeftButton);
    EXPECT_EQ(Window().ui->Pause->text(), "Pause");
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled(kBig), large.body.toStdString());
    EXPECT_EQ(RangeStart(server_.LastRequest(ServerPath(kBig))), kept);
    EXPECT_EQ(Window().downloadedBytes, large.body.size());
    const std::vector<std::string> lines = Logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloads paused"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloads resumed"), 1);
    EXPECT_FALSE(Window().ui->Pause->isEnabled());
}

// Play Offline pressed while paused starts the game; the part stays for the
// next start.
TEST_F(RunTest, PlayOfflineWhilePausedStartsTheGameAndKeepsThePart) {
    ProgramsWaits(60000);
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    InstallHelper(game, "exit");
    Publish("Game\\Torvaniel\\Code\\Current\\Release\\Torvaniel.exe",
            QByteArray::fromStdString(ReadWhole(game)));
    StartWithASlowLargeFile(*this);
    PauseOnTheWay(*this);
    QTimer::singleShot(0, [this] { QTest::mouseClick(Holder().Play, Qt::LeftButton); });
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    EXPECT_EQ(AwaitFinished(game).Get("argc"), "1");
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "Paused");
    EXPECT_TRUE(Installed("Game\\Data\\big.pak.part"));
    EXPECT_TRUE(Installed("Game\\Data\\big.pak.resume"));
}

// Closed while paused, the launcher goes on from the part at its next start.
TEST_F(RunTest, ALauncherClosedWhilePausedResumesAtItsNextStart) {
    const HttpServer::Response large = StartWithASlowLargeFile(*this);
    PauseOnTheWay(*this);
    const std::int64_t kept = KeptPartSize(*this);
    StartAgain();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled(kBig), large.body.toStdString());
    EXPECT_EQ(RangeStart(server_.LastRequest(ServerPath(kBig))), kept);
}

// A part kept by a start that failed is resumed by the next, unless what it
// is a part of changed since; a part whose file needs no download goes.
TEST_F(RunTest, APartKeptAcrossStartsIsResumedOnlyForTheSameFile) {
    enum class Sent { TheRest, Whole, TheRestThenWhole };
    const struct {
        const char* name;
        // Between the starts: the server's file, the list, the install.
        void (*between)(RunTest&, HttpServer::Response&);
        Sent sent;
    } cases[] = {
        {"the same file", [](RunTest&, HttpServer::Response&) {}, Sent::TheRest},
        {"a new ETag on the server (If-Range no longer matches)",
         [](RunTest&, HttpServer::Response& r) { r.etag = "\"v2\""; }, Sent::Whole},
        {"a new version listed",
         [](RunTest&, HttpServer::Response& r) {
             r.body[100] = static_cast<char>(r.body[100] + 1);
         },
         Sent::Whole},
        // A disk error, a tool or an antivirus: the note still vouches for
        // the part, whose bytes are read again, found wrong by the file's
        // digest and fetched whole.
        {"a byte of the kept part flipped",
         [](RunTest& run, HttpServer::Response&) {
             const std::string part = Native(kBig) + ".part";
             std::string bytes = run.dir_.Read(part);
             bytes[1000] = static_cast<char>(bytes[1000] ^ 1);
             run.dir_.Write(part, bytes);
         },
         Sent::TheRestThenWhole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAgain();
        records_.clear();
        std::filesystem::remove(dir_.Native(Native(kBig)));
        std::filesystem::remove(dir_.Native(Native(kBig) + ".part"));
        std::filesystem::remove(dir_.Native(Native(kBig) + ".resume"));
        retryTimes.mostAttempts = 1; // the first start ends at the cut
        retryTimes.mostOutageMs = -1;
        HttpServer::Response large = LargeFile(3 * 1024 * 1024);
        const QByteArray first = large.body;
        large.fault = HttpServer::Fault::ResetBody;
        large.faultAfter = 2 * 1024 * 1024;
        Publish(kBig, large, DigestOf(first));
        ServeList();
        RunToEnd();
        ASSERT_EQ(updateState, Failed);
        ASSERT_TRUE(Installed("Game\\Data\\big.pak.part"));
        ASSERT_TRUE(Installed("Game\\Data\\big.pak.resume"));

        StartAgain();
        records_.clear();
        retryTimes = RetryTimes{};
        retryTimes.unitMs = 0;
        large.fault = HttpServer::Fault::None;
        c.between(*this, large);
        Publish(kBig, large, DigestOf(large.body));
        ServeList();
        const qint64 sentBefore = server_.BytesSent(ServerPath(kBig));
        RunToEnd();
        EXPECT_EQ(updateState, UpToDate);
        EXPECT_EQ(DigestOf(ReadInstalled(kBig)), DigestOf(large.body)); // (short when it fails)
        const qint64 start = RangeStart(server_.LastRequest(ServerPath(kBig)));
        const qint64 sent = server_.BytesSent(ServerPath(kBig)) - sentBefore;
        switch (c.sent) {
        case Sent::TheRest:
            EXPECT_GT(start, 0);
            EXPECT_EQ(sent, large.body.size() - start);
            break;
        case Sent::Whole:
            EXPECT_EQ(sent, large.body.size());
            break;
        case Sent::TheRestThenWhole:
            EXPECT_EQ(start, -1);
            EXPECT_GT(sent, large.body.size());
            break;
        }
        EXPECT_FALSE(Installed("Game\\Data\\big.pak.part"));
        EXPECT_FALSE(Installed("Game\\Data\\big.pak.resume"));
        // What the record keeps is what the disk holds: the start after
        // this one finds the file as listed, and fetches nothing.
        StartAgain();
        const int requests = server_.Requests(ServerPath(kBig));
        RunToEnd();
        EXPECT_EQ(updateState, UpToDate);
        EXPECT_EQ(server_.Requests(ServerPath(kBig)), requests);
        EXPECT_EQ(DigestOf(ReadInstalled(kBig)), DigestOf(large.body));
    }

    // A kept part of a file that the player has whole already.
    StartAgain();
    records_.clear();
    std::filesystem::remove(dir_.Native(Native(kBig)));
    retryTimes.mostAttempts = 1;
    retryTimes.mostOutageMs = -1;
    HttpServer::Response large = LargeFile(3 * 1024 * 1024);
    const QByteArray whole = large.body;
    large.fault = HttpServer::Fault::ResetBody;
    large.faultAfter = 2 * 1024 * 1024;
    Publish(kBig, large, DigestOf(whole));
    ServeList();
    RunToEnd();
    ASSERT_TRUE(Installed("Game\\Data\\big.pak.part"));
    StartAgain();
    dir_.Write(Native(kBig), whole.toStdString());
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    const std::vector<std::string> lines = Logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Deleted file: " + DisplayPath("Game\\Data\\big.pak.part")),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_FALSE(Installed("Game\\Data\\big.pak.part"));
    EXPECT_FALSE(Installed("Game\\Data\\big.pak.resume"));
}

// A part that holds the whole file (a kill came between its last write and
// its commit) is checked and committed without a request: asked for the
// bytes after its last, a server answers 416. One whose bytes are not the
// file's is fetched whole, once.
TEST_F(RunTest, AWholeKeptPartIsCommittedWithoutARequest) {
    const HttpServer::Response large = LargeFile(3 * 1024 * 1024);
    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "a byte of it flipped" : "as it came");
        if (spoiled) {
            StartAgain();
            records_.clear();
            std::filesystem::remove(dir_.Native(Native(kBig)));
        }
        Publish(kBig, large, DigestOf(large.body));
        ServeList();
        ResumeNote note;
        note.url = server_.Origin() + ServerPath(kBig).toStdString();
        note.validator = "\"v1\"";
        note.listedSize = large.body.size();
        note.listedDigest = DigestOf(large.body);
        note.bytes = static_cast<std::uint64_t>(large.body.size());
        note.hash.Add(large.body.constData(), note.bytes);
        note.boot = BootIdentity();
        note.syncedBytes = note.bytes;
        note.syncedHash = note.hash;
        std::string part = large.body.toStdString();
        if (spoiled) {
            part[5000] = static_cast<char>(part[5000] ^ 1);
        }
        dir_.Write(Native(kBig) + ".part", part);
        dir_.Write(Native(kBig) + ".resume", ResumeNoteText(note));
        const int before = server_.Requests(ServerPath(kBig));
        RunToEnd();
        EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        EXPECT_EQ(DigestOf(ReadInstalled(kBig)), DigestOf(large.body));
        EXPECT_EQ(server_.Requests(ServerPath(kBig)) - before, spoiled ? 1 : 0);
        EXPECT_EQ(RangeStart(server_.LastRequest(ServerPath(kBig))), -1);
        EXPECT_FALSE(Installed("Game\\Data\\big.pak.part"));
        EXPECT_FALSE(Installed("Game\\Data\\big.pak.resume"));
    }
}

// What stands where a part would go and is no part (a folder, empty or
// not, a link) goes before the download, as an unlisted thing does.
TEST_F(RunTest, AnythingAtAPartsNameThatIsNoPartGoes) {
    const HttpServer::Response large = LargeFile(2 * 1024 * 1024);
    const std::string part = Native(kBig) + ".part";
    const struct {
        const char* name;
        void (*make)(RunTest&, const std::string& part);
        const char* logged;
    } cases[] = {
        {"an empty folder", [](RunTest& run, const std::string& at) { run.dir_.MakeDir(at); },
         "Directory deleted: "},
        {"a folder with a file",
         [](RunTest& run, const std::string& at) { run.dir_.Write(at + "/inside", "x"); },
         "Directory deleted: "},
        {"a link to a file elsewhere",
         [](RunTest& run, const std::string& at) {
             run.dir_.Write("elsewhere", "the player's");
             MakeLink(run.dir_.Native("elsewhere"), run.dir_.Native(at), LinkTo::File);
         },
         "Deleted file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            StartAgain();
            records_.clear();
            std::filesystem::remove(dir_.Native(Native(kBig)));
        }
        Publish(kBig, large, DigestOf(large.body));
        ServeList();
        c.make(*this, part);
        if (!std::filesystem::exists(std::filesystem::symlink_status(FsPath(dir_.Native(part))))) {
            continue; // no link on this system
        }
        RunToEnd();
        EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        EXPECT_EQ(DigestOf(ReadInstalled(kBig)), DigestOf(large.body));
        const std::vector<std::string> lines = Logged();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            c.logged + DisplayPath("Game\\Data\\big.pak.part")),
                  lines.end())
            << testing::PrintToString(lines);
    }
    EXPECT_EQ(dir_.Read("elsewhere"), "the player's");
}

// What the queue will write must fit on the volume before anything is
// downloaded; a kept part's bytes need no room of their own.
TEST_F(RunTest, AQueueThatDoesNotFitDownloadsNothing) {
    retryTimes.mostAttempts = 1;
    retryTimes.mostOutageMs = -1;
    HttpServer::Response large = LargeFile(3 * 1024 * 1024);
    const QByteArray whole = large.body;
    large.fault = HttpServer::Fault::ResetBody;
    large.faultAfter = 2 * 1024 * 1024;
    Publish(kBig, large, DigestOf(whole));
    Publish("Game\\Data\\small.dat", "new small", false);
    AssumeFreeSpaceForTests(2 * 1024 * 1024);
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    const std::vector<std::string> lines = LoggedFrom("Initializing files to download");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Not enough disk space: 4 MB needed, 2 MB free")
        << testing::PrintToString(lines);
    EXPECT_EQ(Holder().StatusText->text(), "Not enough disk space");
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_TRUE(Holder().Play->isEnabled());
    EXPECT_EQ(server_.Requests(ServerPath(kBig)), 0);
    EXPECT_EQ(server_.Requests(ServerPath("Game\\Data\\small.dat")), 0);
    ExpectEveryTextFits();

    // With room, the big file is cut and its part kept; what it holds then
    // counts as written.
    StartAgain();
    AssumeFreeSpaceForTests(std::nullopt);
    RunToEnd();
    ASSERT_TRUE(Installed("Game\\Data\\big.pak.part"));
    StartAgain();
    retryTimes = RetryTimes{};
    retryTimes.unitMs = 0;
    large.fault = HttpServer::Fault::None;
    server_.Serve(ServerPath(kBig), large);
    AssumeFreeSpaceForTests(2 * 1024 * 1024);
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled(kBig), whole.toStdString());
}

} // namespace

namespace {

// The rule itself, end by end, against each state of the server.
TEST(RetryRule, OneTableOfEndsAndServers) {
    retryTimes = RetryTimes{};
    retryTimes.unitMs = 0; // no jitter: each wait is the least the rule allows
    constexpr std::int64_t kSecond = 1000000000;
    const std::int64_t now = 1000 * kSecond;
    enum Server { Fresh, ServesOthers, ServedJustBefore, Failing59s, Failing60s };
    using Act = Judgement::Act;
    const Judgement hold{Act::HoldServer, retryTimes.leastHoldMs};
    const auto holdFor = [](std::int64_t ms) { return Judgement{Act::HoldServer, ms}; };
    const Judgement retry{Act::RetryFile, 0};
    const Judgement end{};
    const auto after = [](AttemptEnd e, std::int64_t ms) {
        e.retryAfterMs = ms;
        return e;
    };
    const struct {
        const char* name;
        AttemptEnd end;
        int attemptsMade;
        bool digestRetried;
        Server server;
        Judgement expected;
    } cases[] = {
        {"refused", {1, 0}, 1, false, Fresh, hold},
        {"closed early while others come", {2, 200}, 1, false, ServesOthers, retry},
        {"reset at once, just after another came", {2, 0}, 1, false, ServedJustBefore, retry},
        {"time-out while others come", {4, 200}, 7, false, ServesOthers, retry},
        {"the file's attempts used", {2, 200}, 8, false, ServesOthers, end},
        {"the server's fault counts no attempt", {2, 200}, 8, false, Fresh, hold},
        {"host not found", {3, 0}, 1, false, Fresh, end},
        {"certificate refused", {6, 0, false}, 1, false, Fresh, end},
        {"TLS read error once encrypted", {6, 0, true}, 1, false, Fresh, hold},
        {"redirect refused", {11, 301}, 1, false, Fresh, end},
        {"408", {299, 408}, 1, false, Fresh, hold},
        {"429 among successes", {299, 429}, 1, false, ServesOthers, retry},
        {"503 among successes, the file's attempts used", {403, 503}, 8, false, ServesOthers, end},
        {"503 saying how long, among successes", after({403, 503}, 2000), 8, false, ServesOthers,
         holdFor(2000)},
        {"500", {401, 500}, 1, false, Fresh, hold},
        {"502", {499, 502}, 1, false, Fresh, hold},
        {"504", {499, 504}, 1, false, Fresh, hold},
        {"503 asking for 30 s", after({403, 503}, 30000), 1, false, Fresh, holdFor(30000)},
        {"503 asking for 120 s", after({403, 503}, 120000), 1, false, Fresh, holdFor(120000)},
        {"503 asking for more than 120 s", after({403, 503}, 120001), 1, false, Fresh, end},
        {"404", {203, 404}, 1, false, Fresh, end},
        {"403", {201, 403}, 1, false, Fresh, end},
        {"416", {299, 416}, 1, false, Fresh, end},
        {"501", {402, 501}, 1, false, Fresh, end},
        {"digest mismatch", {0, 200, false, true}, 1, false, Fresh, retry},
        {"digest mismatch again", {0, 200, false, true}, 2, true, Fresh, end},
        {"the player's disk", {kSaveFailedEnd, 200}, 1, false, Fresh, end},
        {"another range", {0, 206, false, false, true}, 1, false, Fresh, retry},
        {"failing for 59 s", {1, 0}, 1, false, Failing59s, hold},
        {"failing for 60 s", {1, 0}, 1, false, Failing60s, end},
        {"503 failing for 60 s", {403, 503}, 1, false, Failing60s, end},
    };
    for (const auto& c : cases) {
        ServerState server(kMostTransfersAtOnce);
        if (c.server == ServesOthers) {
            server.Succeeded(now - kSecond / 2);
        } else if (c.server == ServedJustBefore) {
            server.Succeeded(now - kSecond / 10); // before an attempt of a millisecond
        } else if (c.server == Failing59s || c.server == Failing60s) {
            server.Hold(now - (c.server == Failing59s ? 59 : 60) * kSecond, 0, false);
        }
        AttemptEnd attempt = c.end;
        attempt.sinceNs = now - (c.server == ServedJustBefore ? kSecond / 1000 : kSecond);
        std::mt19937_64 random(1);
        EXPECT_EQ(JudgeEnd(attempt, c.attemptsMade, c.digestRetried, server, now, random),
                  c.expected)
            << c.name;
    }
    EXPECT_TRUE(AsksForLessLoad(429));
    EXPECT_TRUE(AsksForLessLoad(503));
    EXPECT_FALSE(AsksForLessLoad(500));

    // With no outage allowed, the server's first fault is still tried again
    // once, and its next ends the run.
    retryTimes.mostOutageMs = 0;
    ServerState server(kMostTransfersAtOnce);
    std::mt19937_64 random(1);
    EXPECT_EQ(JudgeEnd(AttemptEnd{1, 0}, 1, false, server, now, random), hold);
    server.Hold(now, hold.waitMs, false);
    EXPECT_EQ(JudgeEnd(AttemptEnd{1, 0}, 1, false, server, now + kSecond, random), end);
}

// A held server takes no request; then one probes it; its success lets
// the rest go, and what it carries grows back slowly after a 429 or 503.
TEST(ServerState, HoldsProbesAndCarriesLessAfterItAskedForLess) {
    constexpr std::int64_t kMs = 1000000;
    ServerState server(15);
    EXPECT_TRUE(server.MayStart(14, 0));
    EXPECT_FALSE(server.MayStart(15, 0));
    EXPECT_TRUE(server.Hold(0, 100, true)) << "a hold begins";
    EXPECT_FALSE(server.Hold(50 * kMs, 10, true)) << "the same hold, not lengthened";
    EXPECT_FALSE(server.Hold(60 * kMs, 200, true));
    EXPECT_EQ(server.HeldUntilNs(), 260 * kMs) << "lengthened by a longer wait";
    EXPECT_EQ(server.TransfersAllowed(), 7u) << "halved once for the hold";
    EXPECT_FALSE(server.MayStart(0, 259 * kMs));
    EXPECT_TRUE(server.MayStart(0, 260 * kMs)) << "one probe";
    EXPECT_FALSE(server.MayStart(1, 260 * kMs)) << "and no more while it fails";
    EXPECT_EQ(server.FailingForNs(300 * kMs), 300 * kMs);
    EXPECT_EQ(server.Holds(), 1);
    server.Succeeded(400 * kMs);
    EXPECT_FALSE(server.Failing());
    EXPECT_EQ(server.Holds(), 0);
    EXPECT_TRUE(server.MayStart(6, 400 * kMs));
    EXPECT_FALSE(server.MayStart(7, 400 * kMs));
    for (int i = 1; i < 7; ++i) {
        server.Succeeded(400 * kMs);
    }
    EXPECT_EQ(server.TransfersAllowed(), 8u) << "one more after a round of successes";

    // After a failure, until a success, requests go out 20 ms apart.
    server.Started(500 * kMs);
    EXPECT_TRUE(server.MayStart(0, 500 * kMs)) << "nothing failed";
    server.AttemptFailed();
    EXPECT_FALSE(server.MayStart(0, 519 * kMs));
    EXPECT_TRUE(server.MayStart(0, 520 * kMs));
    server.Succeeded(521 * kMs);
    EXPECT_TRUE(server.MayStart(0, 521 * kMs));
}

// The log names an end by the toolkit's own enumerator, whichever it is.
TEST(RetryRule, EndsAreNamedAsTheToolkitNamesThem) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {1, "ConnectionRefusedError"}, {3, "HostNotFoundError"},
        {10, "TooManyRedirectsError"}, {11, "InsecureRedirectError"},
        {206, "ContentConflictError"}, {207, "ContentGoneError"},
        {401, "InternalServerError"},  {403, "ServiceUnavailableError"},
        {499, "UnknownServerError"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(NetworkErrorName(c.code), nullptr) << c.code;
        EXPECT_STREQ(NetworkErrorName(c.code), c.name);
    }
    EXPECT_EQ(NetworkErrorName(0), nullptr);
    EXPECT_EQ(NetworkErrorName(kSaveFailedEnd), nullptr);
    EXPECT_EQ(AttemptEndName(AttemptEnd{403, 503}), "HTTP 503");
}

TEST(RetryRule, BackOffWithFullJitterAndTheServersWait) {
    retryTimes = RetryTimes{};
    std::mt19937_64 random(3);
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const std::int64_t ceiling = std::min<std::int64_t>(60000, 100LL << attempt);
        std::int64_t most = 0;
        for (int i = 0; i < 200; ++i) {
            const std::int64_t wait = BackoffMs(attempt, random);
            ASSERT_GE(wait, 0);
            ASSERT_LE(wait, ceiling);
            most = std::max(most, wait);
        }
        EXPECT_GT(most, ceiling / 2) << "the waits spread over the whole range";
    }
    // Sun, 06 Nov 1994 08:49:37 GMT is 784111777 s after the epoch.
    const std::int64_t now = 784111777LL * 1000;
    const struct {
        const char* value;
        std::optional<std::int64_t> wait;
    } cases[] = {
        {"5", 5000},
        {" 120 ", 120000},
        {"0", 0},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
        {"Sun, 06 Nov 1994 08:49:30 GMT", 0}, // already past
        {"99999", 600000},                    // capped at ten minutes
        {"99999999999999999999", 600000},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt}, // an obsolete form
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryAfterMs(c.value, now), c.wait) << c.value;
    }
}

TEST(ResumeNote, ReadsBackWhatItWroteAndNothingElse) {
    ResumeNote note;
    note.url = "https://cdn.example/LatestVersion/Game/Data/big%20file.pak";
    note.validator = "\"5f3a-1c\"";
    note.listedSize = 3 * 1024 * 1024;
    note.listedDigest = std::string(64, 'a');
    const std::string bytes(1000 * 1000 + 17, 'x');
    note.hash.Add(bytes.data(), bytes.size());
    note.bytes = bytes.size();
    note.boot = "2f1c7e0a-boot";
    note.syncedHash.Add(bytes.data(), 640013);
    note.syncedBytes = 640013;
    const std::string text = ResumeNoteText(note);
    ResumeNote read;
    ASSERT_TRUE(ReadResumeNote(text, read));
    EXPECT_EQ(read.url, note.url);
    EXPECT_EQ(read.validator, note.validator);
    EXPECT_EQ(read.listedSize, note.listedSize);
    EXPECT_EQ(read.listedDigest, note.listedDigest);
    EXPECT_EQ(read.bytes, note.bytes);
    EXPECT_EQ(read.syncedBytes, note.syncedBytes);
    // The hashing goes on where it stopped: the digest of the whole file
    // without reading its first part again.
    const std::string rest(2000, 'y');
    ResumeNote sameBoot = read;
    sameBoot.KeepOnlyWhatSurvived("2f1c7e0a-boot");
    EXPECT_EQ(sameBoot.bytes, bytes.size());
    sameBoot.hash.Add(rest.data(), rest.size());
    EXPECT_EQ(sameBoot.hash.FinalHex(), Sha256Hex(bytes + rest));
    // After a power cut (another boot), only what was on the disk.
    ResumeNote nextBoot = read;
    nextBoot.KeepOnlyWhatSurvived("9d3b-another-boot");
    EXPECT_EQ(nextBoot.bytes, 640013u);
    nextBoot.hash.Add(rest.data(), rest.size());
    EXPECT_EQ(nextBoot.hash.FinalHex(), Sha256Hex(bytes.substr(0, 640013) + rest));

    const struct {
        const char* name;
        std::string text;
    } spoiled[] = {
        {"cut short", text.substr(0, text.size() / 2)},
        {"without its last line end", text.substr(0, text.size() - 1)},
        {"a byte changed",
         [&] {
             std::string t = text;
             t[t.find("bytes ") + 6] ^= 1;
             return t;
         }()},
        {"empty", ""},
    };
    for (const auto& c : spoiled) {
        EXPECT_FALSE(ReadResumeNote(c.text, read)) << c.name;
    }
    // A state that is not of the bytes the note counts.
    ResumeNote wrong = note;
    wrong.bytes += 1;
    EXPECT_FALSE(ReadResumeNote(ResumeNoteText(wrong), read));
    wrong = note;
    wrong.listedSize = static_cast<std::int64_t>(note.bytes) - 1;
    EXPECT_FALSE(ReadResumeNote(ResumeNoteText(wrong), read));
    wrong = note;
    wrong.syncedBytes += 1; // on the disk, but not of the bytes its state is of
    EXPECT_FALSE(ReadResumeNote(ResumeNoteText(wrong), read));
    EXPECT_EQ(KeptPartTarget("Game\\Data\\big.pak.part"), "Game\\Data\\big.pak");
    EXPECT_EQ(KeptPartTarget("Game\\Data\\big.pak.resume"), "Game\\Data\\big.pak");
    EXPECT_EQ(KeptPartTarget("Game\\Data\\big.pak"), "");
    EXPECT_EQ(KeptPartTarget(".part"), "");
}

} // namespace

namespace {

// Sets the speed limit as a player does: Settings, the limit typed in, and
// Enter for OK.
void SetSpeedLimitInTheDialog(RunTest& run, const QString& megabytes) {
    QTest::keyClick(run.Window().ui->Settings, Qt::Key_Space);
    SettingsDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            dialog = run.Window().findChild<SettingsDialog*>();
            return dialog != nullptr && dialog->isVisible();
        },
        5000));
    dialog->speedLimit->selectAll();
    QTest::keyClicks(dialog->speedLimit, megabytes);
    QTest::keyClick(dialog->speedLimit, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor(
        [&run] { return run.Window().findChild<SettingsDialog*>() == nullptr; }, 5000));
}

} // namespace

// A limit set in the dialog during a download holds the transfer in flight
// at once, and lifted, lets it finish; the choice is the player's, kept for
// the next start.
TEST_F(RunTest, ASpeedLimitSetDuringADownloadHoldsItAndLiftedLetsItFinish) {
    // Unlimited, the file comes at about 16 MB/s: 48 MiB in 3 s.
    HttpServer::Response large = LargeFile(48 * 1024 * 1024);
    large.pieces = 300;
    large.pieceDelayMs = 10;
    Publish(kBig, large, DigestOf(large.body));
    ServeList();
    listServed_ = true;
    Window().show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Window().downloadedBytes > 0; }, 20000));

    SetSpeedLimitInTheDialog(*this, "0.2");
    EXPECT_EQ(LoadPlayerSettings().speedLimitMegabytes, 0.2);
    const std::int64_t before = Window().downloadedBytes;
    QTest::qWait(1500);
    // At 0.2 MB/s about 0.3 MB, and what the network layer held then; 24 MB
    // without the limit.
    EXPECT_LT(Window().downloadedBytes - before, 4 * 1024 * 1024)
        << Window().downloadedBytes - before;
    EXPECT_NE(updateState, UpToDate);

    SetSpeedLimitInTheDialog(*this, "0");
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled(kBig), large.body.toStdString());
    EXPECT_EQ(server_.Requests(ServerPath(kBig)), 1); // held, never cut
    EXPECT_EQ(LoadPlayerSettings().speedLimitMegabytes, 0);
    const std::vector<std::string> lines = Logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Download speed limit: 0.2 MB/s"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Download speed limit: none"), 1);
}
