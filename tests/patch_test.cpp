// A changed large file with a chunk index is patched from its old copy:
// only the ranges it lacks come from the server. Whatever goes wrong on the
// way, the file is fetched whole once, and ends as the release has it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "filelist/chunker.h"
#include "support/chunks.h"
#include "support/runfixture.h"
#include "support/tempdir.h"
#include "update/patch.h"
#include "update/reconciliation.h"

namespace {

const char* const kBig = "Game\\Data\\big.pak";

std::string Bytes(std::mt19937& random, std::size_t size) {
    return RandomBytes(random, size);
}

// The figure of "Patched ...: X MB of Y MB downloaded", in bytes (to a
// tenth of a megabyte); -1 when no such line was logged.
double PatchedMegabytes(const std::vector<std::string>& lines) {
    const std::string start = RunTest::AsShown("Patched Game/Data/big.pak: ");
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) {
            return std::stod(line.substr(start.size()));
        }
    }
    return -1;
}

class PatchTest : public RunTest {
public:
    // The release's big file: `fresh` on the server, with its index; `old`
    // in the install. `served` is the index as the server sends it.
    void PublishPatched(const std::string& fresh, const std::string& old,
                        HttpServer::Ranges ranges = HttpServer::Ranges::Honour,
                        const std::optional<std::string>& served = std::nullopt,
                        const std::optional<std::string>& listedIndex = std::nullopt) {
        HttpServer::Response response;
        response.body = QByteArray::fromStdString(fresh);
        response.ranges = ranges;
        response.etag = "\"v2\"";
        Publish(kBig, response, DigestOf(fresh));
        // (An old copy already there stays as it is, with its stamp.)
        if (!Installed(kBig) || ReadInstalled(kBig) != old) {
            dir_.Write(Native(kBig), old);
        }
        const std::string index = listedIndex.value_or(WriteChunkIndex(IndexOf(fresh)));
        records_.push_back("C#" + std::string(kBig) + "#" + std::to_string(index.size()) + "#" +
                           DigestOf(index));
        indexPath_ = "/LatestVersion/List.txt.chunks/" + DigestOf(index);
        if (!served || !served->empty()) {
            server_.Serve(QString::fromStdString(indexPath_), "application/octet-stream",
                          QByteArray::fromStdString(served.value_or(index)));
        }
    }

    void ExpectInstalled(const std::string& fresh) {
        ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        EXPECT_EQ(ReadInstalled(kBig), fresh);
        EXPECT_EQ(Holder().StatusText->text(), "Game is up to date");
        // The percentage counts copied and fetched bytes once each.
        EXPECT_EQ(Window().downloadedBytes, static_cast<std::int64_t>(fresh.size()));
        EXPECT_EQ(Window().totalBytes, static_cast<std::int64_t>(fresh.size()));
    }

    // The next release patches the big file, installed as `installed`:
    // what the start read.
    std::uint64_t PatchTo(const std::string& next, const std::string& installed) {
        records_.clear();
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
        PublishPatched(next, installed);
        StartAgain();
        ServeList();
        const std::uint64_t before = BytesReadBy();
        RunToEnd();
        const std::uint64_t read = BytesReadBy() - before;
        ExpectInstalled(next);
        EXPECT_GT(PatchedMegabytes(Logged()), 0) << testing::PrintToString(Logged());
        return read;
    }

    std::string indexPath_;
};

// A release made from the old one by each kind of edit: the new file is
// built from the old copy and the ranges around the edit.
struct EditCase {
    const char* name;
    // The new version of `old`, and how many bytes of it the edit brings.
    std::string (*edit)(const std::string& old, std::mt19937& random);
    std::size_t edited;
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::size_t kMiddle = 3 << 20;

class PatchEditTest : public PatchTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(PatchEditTest, BuildsTheFileFromItsOldCopyAndTheRangesItLacks) {
    const EditCase& edit = GetParam();
    std::mt19937 random(20);
    const std::string old = Bytes(random, 6 << 20);
    const std::string fresh = edit.edit(old, random);
    PublishPatched(fresh, old);
    RunToEnd();
    ExpectInstalled(fresh);
    const std::vector<std::string> lines = Logged();
    // The edit's bytes and at most a chunk on each side.
    const std::uint64_t bound = edit.edited + 2 * ChunkSizes().most;
    const double megabytes = PatchedMegabytes(lines);
    EXPECT_GE(megabytes, 0) << testing::PrintToString(lines);
    EXPECT_LE(megabytes * 1048576, bound + 64 * 1024 + 52429); // and the index, rounded
    EXPECT_LE(static_cast<std::uint64_t>(server_.BytesSent(ServerPath(kBig))), bound);
    // Every request is one ascending range with both ends.
    const QList<QByteArray> asked = server_.RangesAsked(ServerPath(kBig));
    EXPECT_FALSE(asked.isEmpty() && edit.edited > 0);
    for (const QByteArray& range : asked) {
        EXPECT_TRUE(range.startsWith("bytes=") && !range.contains(',') && !range.endsWith('-'))
            << range.toStdString();
    }
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), AsShown("Downloading file: Game/Data/big.pak")), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), AsShown("Deleted old file: Game/Data/big.pak")),
              lines.end());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, PatchEditTest,
    ::testing::Values(
        EditCase{"Insertion",
                 [](const std::string& old, std::mt19937& random) {
                     return old.substr(0, kMiddle) + Bytes(random, 300000) + old.substr(kMiddle);
                 },
                 300000},
        EditCase{"Deletion",
                 [](const std::string& old, std::mt19937&) {
                     return old.substr(0, kMiddle) + old.substr(kMiddle + 300000);
                 },
                 0},
        EditCase{"InPlaceEdit",
                 [](const std::string& old, std::mt19937& random) {
                     return old.substr(0, kMiddle) + Bytes(random, 300000) +
                            old.substr(kMiddle + 300000);
                 },
                 300000},
        EditCase{"Grown",
                 [](const std::string& old, std::mt19937& random) {
                     return old + Bytes(random, 2 << 20);
                 },
                 2 << 20},
        EditCase{"Shrunk",
                 [](const std::string& old, std::mt19937&) { return old.substr(0, 4 << 20); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever keeps a patch from being right, the file comes whole, once; the
// log says why.
struct DoubtCase {
    const char* name;
    HttpServer::Ranges ranges;
    // The index: the file's; the server's with a byte flipped; one of the
    // old copy, listed as such; none on the server; one listed as larger
    // than any index of the file (2,100 MB for 5 MiB: fetched, it would
    // take the launcher's memory).
    enum class Index { Real, Flipped, OtherFile, Missing, Oversized } index;
    const char* why;
};

void PrintTo(const DoubtCase& c, std::ostream* out) {
    *out << c.name;
}

class PatchDoubtTest : public PatchTest, public ::testing::WithParamInterface<DoubtCase> {};

TEST_P(PatchDoubtTest, FetchesTheFileWholeOnce) {
    const DoubtCase& bad = GetParam();
    std::mt19937 random(21);
    const std::string old = Bytes(random, 5 << 20);
    const std::string fresh = old.substr(0, 2 << 20) + Bytes(random, 100000) + old.substr(2 << 20);
    const std::string index = WriteChunkIndex(IndexOf(fresh));
    std::optional<std::string> served;
    std::optional<std::string> listed;
    switch (bad.index) {
    case DoubtCase::Index::Real:
        break;
    case DoubtCase::Index::Flipped:
        served = index;
        (*served)[200] ^= 1;
        break;
    case DoubtCase::Index::OtherFile:
        listed = WriteChunkIndex(IndexOf(old));
        break;
    case DoubtCase::Index::Missing:
    case DoubtCase::Index::Oversized:
        served = std::string();
        break;
    }
    PublishPatched(fresh, old, bad.ranges, served, listed);
    if (bad.index == DoubtCase::Index::Oversized) {
        records_.back() = "C#" + std::string(kBig) + "#2100000000#" + DigestOf(index);
    }
    RunToEnd();
    ExpectInstalled(fresh);
    const std::vector<std::string> lines = Logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        AsShown("Could not patch Game/Data/big.pak (" + std::string(bad.why) +
                                "), downloading it whole")),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(PatchedMegabytes(lines), -1);
    // Fetched whole exactly once, besides what the patch asked for.
    const QList<QByteArray> asked = server_.RangesAsked(ServerPath(kBig));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), QByteArray()), 1);
    if (bad.index == DoubtCase::Index::Oversized) {
        EXPECT_EQ(server_.Requests(QString::fromStdString(indexPath_)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Doubts, PatchDoubtTest,
    ::testing::Values(
        DoubtCase{"ServerIgnoresRange", HttpServer::Ranges::None, DoubtCase::Index::Real,
                  "the server sent the whole file in answer to a range"},
        DoubtCase{"RangeAtAnotherOffset", HttpServer::Ranges::WrongOffset, DoubtCase::Index::Real,
                  "the server sent another range than the one asked for"},
        DoubtCase{"ChunkWithWrongBytes", HttpServer::Ranges::WrongBytes, DoubtCase::Index::Real,
                  "a chunk from the server does not match its index"},
        DoubtCase{"IndexNotTheListedOne", HttpServer::Ranges::Honour, DoubtCase::Index::Flipped,
                  "its chunk index does not match the list"},
        DoubtCase{"IndexOfAnotherFile", HttpServer::Ranges::Honour, DoubtCase::Index::OtherFile,
                  "a chunk index of another file"},
        DoubtCase{"NoIndexOnTheServer", HttpServer::Ranges::Honour, DoubtCase::Index::Missing,
                  "its chunk index could not be fetched (HTTP 404)"},
        DoubtCase{"IndexLargerThanItsFileCanNeed", HttpServer::Ranges::Honour,
                  DoubtCase::Index::Oversized,
                  "its chunk index is larger than any index of its file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan of more ranges than a patch may ask for (an index made so that
// every other chunk is new, say) is not asked for at all.
TEST_F(PatchTest, APlanOfTooManyRequestsFetchesTheFileWhole) {
    const std::size_t saved = mostPatchRanges;
    mostPatchRanges = 1;
    std::mt19937 random(24);
    const std::string old = Bytes(random, 5 << 20);
    const std::string fresh = old.substr(0, 1 << 20) + Bytes(random, 1000) +
                              old.substr(1 << 20, 2 << 20) + Bytes(random, 1000) +
                              old.substr(3 << 20);
    PublishPatched(fresh, old);
    RunToEnd();
    ExpectInstalled(fresh);
    const std::vector<std::string> lines = Logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        AsShown("Could not patch Game/Data/big.pak (it would take 2 requests, "
                                "more than the 1 a patch may make), downloading it whole")),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(server_.RangesAsked(ServerPath(kBig)), QList<QByteArray>{QByteArray()});
    mostPatchRanges = saved;
}

// A range that fails for a moment is tried again, as a file is; one cut
// short goes on where it stopped.
TEST_F(PatchTest, ARangeIsRetriedAndResumedAsAFileIs) {
    std::mt19937 random(22);
    const std::string old = Bytes(random, 5 << 20);
    const std::string fresh = old.substr(0, 1 << 20) + Bytes(random, 50000) + old.substr(1 << 20);
    const struct {
        HttpServer::Fault fault;
        const char* why;
        bool resumed;
    } cases[] = {
        {HttpServer::Fault::Status, "HTTP 503", false},
        {HttpServer::Fault::CutBody, "RemoteHostClosedError", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (&c != &cases[0]) {
            StartAgain();
        }
        records_.clear();
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
        HttpServer::Response response;
        response.body = QByteArray::fromStdString(fresh);
        response.ranges = HttpServer::Ranges::Honour;
        response.fault = c.fault;
        response.faultAfter = 20000;
        // (The server counts requests for the path across both runs.)
        response.faultTimes = server_.Requests(ServerPath(kBig)) + 1;
        Publish(kBig, response, DigestOf(fresh));
        dir_.Write(Native(kBig), old);
        const std::string index = WriteChunkIndex(IndexOf(fresh));
        records_.push_back("C#" + std::string(kBig) + "#" + std::to_string(index.size()) + "#" +
                           DigestOf(index));
        server_.Serve(QString::fromStdString("/LatestVersion/List.txt.chunks/" + DigestOf(index)),
                      "application/octet-stream", QByteArray::fromStdString(index));
        ServeList();
        const QList<QByteArray> askedBefore = server_.RangesAsked(ServerPath(kBig));
        RunToEnd();
        ExpectInstalled(fresh);
        const std::vector<std::string> lines = Logged();
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(),
                       AsShown("Retrying Game/Data/big.pak now (" + std::string(c.why) + ")")),
            1)
            << testing::PrintToString(lines);
        EXPECT_GT(PatchedMegabytes(lines), 0);
        // The range's second attempt asks for what the first lacked. (Under
        // Wine the toolkit now and then sends a cut request once more on its
        // own, the same range again, and drops the answer: the launcher's
        // attempts are the first and the last the server saw.)
        const QList<QByteArray> asked =
            server_.RangesAsked(ServerPath(kBig)).mid(askedBefore.size());
        ASSERT_GE(asked.size(), 2);
        const auto startOf = [](const QByteArray& range) {
            return range.mid(6, range.indexOf('-') - 6).toLongLong();
        };
        EXPECT_EQ(startOf(asked.back()) - startOf(asked.front()), c.resumed ? 20000 : 0)
            << asked.front().toStdString() << " then " << asked.back().toStdString();
    }
}

// Paused while a range comes, a patch goes on with the rest of that range
// on Resume, as a paused file goes on from its part.
TEST_F(PatchTest, APausedRangeGoesOnWhereItStopped) {
    std::mt19937 random(25);
    const std::string old = Bytes(random, 5 << 20);
    const std::string fresh = old.substr(0, 1 << 20) + Bytes(random, 3 << 20) + old.substr(1 << 20);
    PublishPatched(fresh, old);
    HttpServer::Response slow;
    slow.body = QByteArray::fromStdString(fresh);
    slow.ranges = HttpServer::Ranges::Honour;
    slow.etag = "\"v2\"";
    slow.pieces = 300;
    slow.pieceDelayMs = 10;
    server_.Serve(ServerPath(kBig), slow);
    ServeList();
    listServed_ = true;
    Window().show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Window().downloadedBytes > (2 << 20); }, 20000));
    QTest::mouseClick(Window().ui->Pause, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return Window().activeDownloads.empty(); }, 5000));
    EXPECT_EQ(Holder().StatusText->text(), "Paused");
    const int asked = server_.RangesAsked(ServerPath(kBig)).size();
    QTest::qWait(300);
    EXPECT_EQ(server_.RangesAsked(ServerPath(kBig)).size(), asked);
    QTest::mouseClick(Window().ui->Pause, Qt::LeftButton);
    RunToEnd();
    ExpectInstalled(fresh);
    EXPECT_GT(PatchedMegabytes(Logged()), 0);
    // The range was asked for again from where it stopped, not from its start.
    const QList<QByteArray> ranges = server_.RangesAsked(ServerPath(kBig));
    ASSERT_GE(ranges.size(), 2);
    const auto startOf = [](const QByteArray& range) {
        return range.mid(6, range.indexOf('-') - 6).toLongLong();
    };
    EXPECT_GT(startOf(ranges.back()), startOf(ranges.front()));
}

// Every transfer of a file asks for its version: the file's ranges with
// the start of its listed digest in the query, the chunk index with its
// own, so that a cache keyed on the URL never answers with another
// release's bytes. The list is asked for as it is (its version is what it
// tells), and a build that turns the query off asks for plain paths.
TEST_F(PatchTest, EachTransferOfAFileNamesItsVersionInTheQuery) {
    for (const bool inUrls : {true, false}) {
        SCOPED_TRACE(inUrls);
        records_.clear();
        digestInUrls = inUrls;
        std::mt19937 random(26);
        const std::string old = Bytes(random, 5 << 20);
        const std::string fresh =
            old.substr(0, 1 << 20) + Bytes(random, 70000) + old.substr(1 << 20);
        dir_.Write(Native(kBig), old);
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
        PublishPatched(fresh, old);
        Publish("Game\\Data\\small.dat", QByteArray::number(inUrls), false);
        const std::string small = QByteArray::number(inUrls).toStdString();
        const auto query = [&](const std::string& digest) {
            return inUrls ? QByteArray::fromStdString("sha256=" + digest.substr(0, 16))
                          : QByteArray();
        };
        // Each path, and the query every request for it must carry.
        const std::vector<std::pair<QString, QByteArray>> expected = {
            {ServerPath(kBig), query(DigestOf(fresh))},
            {QString::fromStdString(indexPath_),
             query(indexPath_.substr(indexPath_.rfind('/') + 1))},
            {ServerPath("Game\\Data\\small.dat"), query(DigestOf(small))},
            {"/LatestVersion/List.txt", QByteArray()},
        };
        std::vector<int> before;
        for (const auto& [path, wanted] : expected) {
            before.push_back(server_.QueriesAsked(path).size());
        }
        StartAgain();
        ServeList();
        RunToEnd();
        ASSERT_EQ(updateState, UpToDate);
        EXPECT_EQ(ReadInstalled(kBig), fresh);
        EXPECT_GT(PatchedMegabytes(Logged()), 0);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const QList<QByteArray> asked = server_.QueriesAsked(expected[i].first).mid(before[i]);
            EXPECT_FALSE(asked.isEmpty()) << expected[i].first.toStdString();
            for (const QByteArray& one : asked) {
                EXPECT_EQ(one, expected[i].second) << expected[i].first.toStdString();
            }
        }
    }
}

// A chunk index cut on its way is fetched again; it is no part of the
// file's bytes, before the cut or after it.
TEST_F(PatchTest, AChunkIndexCutOnItsWayCountsNothing) {
    std::mt19937 random(23);
    const std::string old = Bytes(random, 5 << 20);
    const std::string fresh = old.substr(0, 1 << 20) + Bytes(random, 50000) + old.substr(1 << 20);
    PublishPatched(fresh, old);
    const QByteArray index = QByteArray::fromStdString(WriteChunkIndex(IndexOf(fresh)));
    HttpServer::Response cut = HttpServer::Reply(200, "application/octet-stream", index);
    cut.fault = HttpServer::Fault::CutBody;
    cut.faultAfter = index.size() / 2;
    cut.faultTimes = 1;
    server_.Serve(QString::fromStdString(indexPath_), cut);
    RunToEnd();
    ExpectInstalled(fresh);
    EXPECT_EQ(server_.Requests(QString::fromStdString(indexPath_)), 2);
    EXPECT_GT(PatchedMegabytes(Logged()), 0);
}

} // namespace

namespace {

// A copy the record vouches for is not read by the pass: the patch cuts it
// itself, and the next patch of it starts from the cut its index gave.
TEST_F(PatchTest, AnOldCopyTheRecordKnowsIsCutByThePatch) {
    // A file recorded the moment it changed is read again: here it was not.
    const std::int64_t savedMargin = VerifiedRecord::racyMarginNs;
    VerifiedRecord::racyMarginNs = 0;
    std::mt19937 random(23);
    const std::string old = Bytes(random, 5 << 20);
    HttpServer::Response first;
    first.body = QByteArray::fromStdString(old);
    Publish(kBig, first, DigestOf(old), true);
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);

    const std::string fresh = old.substr(0, 1 << 20) + Bytes(random, 70000) + old.substr(1 << 20);
    const std::uint64_t read = PatchTo(fresh, old);
    if (CountsBytesRead()) {
        // The patch's cut and copy read the old copy, the pass did not.
        EXPECT_LT(read, 5 * old.size() / 2);
    }

    // The patched file is kept cut as its index says: the next patch copies
    // from it without reading it to cut it first.
    const std::string third =
        fresh.substr(0, 3 << 20) + Bytes(random, 50000) + fresh.substr(3 << 20);
    const std::uint64_t readThird = PatchTo(third, fresh);
    if (CountsBytesRead()) {
        EXPECT_LT(readThird, 3 * fresh.size() / 2) << "the old copy was cut again";
    }
    VerifiedRecord::racyMarginNs = savedMargin;
}

// A copy the pass reads (with no record yet) is cut in the same read, and
// the cut is kept: its next patch, once the record vouches for the copy,
// reads it only to copy from it.
TEST_F(PatchTest, ACopyThePassReadIsPatchedFromTheCutItTook) {
    const std::int64_t savedMargin = VerifiedRecord::racyMarginNs;
    VerifiedRecord::racyMarginNs = 0; // the copy is made a moment before the pass
    std::mt19937 random(29);
    const std::string old = Bytes(random, 5 << 20);
    PublishPatched(old, old); // installed as listed, with its index
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_TRUE(Installed("Game\\TorvanielLauncher\\" + std::string(kKeptCutsName)));

    const std::string fresh = old.substr(0, 2 << 20) + Bytes(random, 60000) + old.substr(2 << 20);
    const std::uint64_t read = PatchTo(fresh, old);
    if (CountsBytesRead()) {
        EXPECT_LT(read, 3 * old.size() / 2) << "the old copy was read to be cut";
    }
    VerifiedRecord::racyMarginNs = savedMargin;
}

} // namespace

namespace {

// A patch whose new file begins as its old copy does keeps that start: it
// copies it, checks it chunk by chunk, and digests only what follows, from
// the old cut's mark. Whatever the cut or its marks say, only the listed
// file is committed.
struct KeptStartCase {
    const char* name;
    bool copyChanged; // a byte of the kept start differs from what was cut
    bool marksOfOtherBytes;
    const char* failure; // why the patch stops, or nullptr
    bool committed;
};

void PrintTo(const KeptStartCase& c, std::ostream* out) {
    *out << c.name;
}

class PatchKeptStartTest : public ::testing::TestWithParam<KeptStartCase> {};

TEST_P(PatchKeptStartTest, CommitsOnlyTheListedFile) {
    const KeptStartCase& c = GetParam();
    TempDir dir;
    std::mt19937 random(41);
    const std::string old = RandomBytes(random, 5 << 20);
    const std::string fresh =
        old.substr(0, (5 << 20) / 2) + RandomBytes(random, 70000) + old.substr((5 << 20) / 2);
    const std::string target = dir.Native("big.pak");
    dir.Write("big.pak", old);
    auto cut = std::make_shared<FileChunks>();
    ASSERT_TRUE(CutFile(target, ChunkSizes(), true, *cut));
    ASSERT_EQ(cut->marks.size(), 5u);
    if (c.marksOfOtherBytes) {
        for (DigestMark& mark : cut->marks) {
            mark[0] ^= 1;
        }
    }
    std::string copy = old;
    if (c.copyChanged) {
        copy[100000] ^= 1;
    }
    dir.Write("big.pak", copy);

    DownloadEntry entry;
    entry.path = "big.pak";
    entry.digest = DigestOf(fresh);
    entry.size = static_cast<std::int64_t>(fresh.size());
    entry.oldChunks = cut;
    Patch patch(target, entry);
    ASSERT_EQ(patch.UseIndex(QByteArray::fromStdString(WriteChunkIndex(IndexOf(fresh)))), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!patch.Written() && !patch.Failure() && std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<std::size_t> next = patch.NextRange()) {
            const PatchRange& range = patch.Range(*next);
            patch.RangeArrived(*next, QByteArray::fromStdString(
                                          fresh.substr(static_cast<std::size_t>(range.first),
                                                       static_cast<std::size_t>(range.length))));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (c.failure != nullptr) {
        EXPECT_EQ(patch.Failure().value_or("none"), c.failure);
        EXPECT_EQ(ReadWhole(target), copy);
        return;
    }
    ASSERT_FALSE(patch.Failure()) << *patch.Failure();
    ASSERT_TRUE(patch.Written());
    EXPECT_LT(patch.CopiedBytes(), fresh.size());
    const Patch::Outcome outcome = patch.Commit();
    EXPECT_EQ(outcome.committed, c.committed);
    if (!c.committed) {
        EXPECT_EQ(ReadWhole(target), copy) << "the old copy stays";
        return;
    }
    EXPECT_EQ(ReadWhole(target), fresh);
    // The patched file's marks, for its next patch: those of its own bytes.
    FileChunks patched;
    ASSERT_TRUE(CutFile(target, ChunkSizes(), true, patched));
    EXPECT_EQ(patch.Index().marks, patched.marks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchKeptStartTest,
    ::testing::Values(KeptStartCase{"AsCut", false, false, nullptr, true},
                      KeptStartCase{"CopyChangedInItsKeptStart", true, false,
                                    "its old copy has changed since it was cut", false},
                      KeptStartCase{"MarksOfOtherBytes", false, true, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
