// Whole runs of a launcher built with release keys: it applies only a list
// that one of its keys signed, never an older release, never an expired one,
// and a list it refuses leaves the install exactly as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "filelist/signature.h"
#include "support/runfixture.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 24 * 3600;

ReleaseKeyPair MadeKeyPair() {
    ReleaseKeyPair pair;
    EXPECT_TRUE(MakeReleaseKeyPair(pair));
    return pair;
}

// Every file below the folder with its bytes, and every folder: what
// "unchanged" means.
std::map<std::string, std::string> Snapshot(const std::string& native) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(native)) {
        const std::string relative = fs::relative(entry.path(), native).string();
        tree[relative] = entry.is_directory() ? std::string("<folder>") : ReadWhole(entry.path());
    }
    return tree;
}

} // namespace

class SignedRunTest : public RunTest {
public:
    static constexpr const char* kInstalledRelease = "Game/TorvanielLauncher/installedRelease.txt";

    void SetUp() override {
        RunTest::SetUp();
        savedKeys_ = releasePublicKeys;
        // The build knows two keys: the old one and the one it moves to.
        releasePublicKeys =
            "# the release keys\n" + oldKey_.publicLine + "\n" + newKey_.publicLine + "\n";
        Publish("Game\\Data\\kept.dat", "kept");
        Publish("Game\\Data\\new.dat", "new", false);
        dir_.Write("Game/Data/junk.dat", "junk");
    }
    void TearDown() override {
        RunTest::TearDown();
        releasePublicKeys = savedKeys_;
    }

    // The statement of the list as served now, signed a moment ago.
    ReleaseStatement Statement(std::uint64_t release) const {
        const QByteArray list = ListText();
        ReleaseStatement statement;
        statement.release = release;
        statement.signedAt = std::time(nullptr) - 60;
        statement.listDigest = DigestOf(list);
        statement.listSize = static_cast<std::uint64_t>(list.size());
        return statement;
    }
    void ServeSignature(const std::string& text) {
        server_.Serve("/LatestVersion/List.txt.sig",
                      HttpServer::Reply(200, "text/plain", QByteArray::fromStdString(text)));
    }
    std::string Signed(const ReleaseKeyPair& key, const ReleaseStatement& statement) const {
        return SignStatement(key.privateText, statement);
    }
    void InstallRelease(std::uint64_t release) {
        dir_.Write(kInstalledRelease, InstalledReleaseText(release));
    }
    std::uint64_t InstalledReleaseNumber() const {
        std::uint64_t release = 0;
        return ParseInstalledRelease(dir_.Read(kInstalledRelease), release) ? release : 0;
    }

    // The next start ends in Play Offline, logs `line`, and changes nothing
    // on disk.
    void ExpectTheNextStartRefusedAsOlder(const std::string& line) {
        const auto before = Snapshot(dir_.Native());
        StartAgain();
        RunToEnd();
        EXPECT_EQ(updateState, Failed);
        const std::vector<std::string> logged = Logged();
        EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
        EXPECT_EQ(Snapshot(dir_.Native()), before);
    }

    ReleaseKeyPair oldKey_ = MadeKeyPair();
    ReleaseKeyPair newKey_ = MadeKeyPair();

private:
    std::string savedKeys_;
};

// One start against a server that serves the release as the case says.
struct SignedCase {
    const char* name;
    void (*serve)(SignedRunTest&);
    const char* logged; // how the log's line of the cause starts; nullptr when applied
    // The status line of a refusal: a list signed as it should be but not
    // to be applied says why; any other says the signature does not hold.
    const char* status = "The server's file list is not signed";
};

void PrintTo(const SignedCase& c, std::ostream* out) {
    *out << c.name;
}

class SignedCaseTest : public SignedRunTest, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedCaseTest, ARefusedReleaseLeavesTheInstallByteForByte) {
    const SignedCase& c = GetParam();
    InstallRelease(5);
    ServeList();
    c.serve(*this);
    const auto before = Snapshot(dir_.Native());
    RunToEnd();
    const std::vector<std::string> logged = Logged();
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt.sig"), 1);
    if (c.logged == nullptr) {
        EXPECT_EQ(updateState, UpToDate);
        EXPECT_EQ(ReadInstalled("Game\\Data\\new.dat"), "new");
        EXPECT_FALSE(Installed("Game\\Data\\junk.dat"));
        EXPECT_FALSE(Installed("Game\\TorvanielLauncher\\List.txt.sig"));
        EXPECT_EQ(logged.back(), "Game is up to date");
        return;
    }
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), c.status);
    ExpectEveryTextFits();
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_TRUE(Holder().Play->isEnabled());
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [&c](const std::string& line) { return line.rfind(c.logged, 0) == 0; }),
              logged.end())
        << "no line \"" << c.logged << "...\"";
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "Game is up to date"), logged.end());
    EXPECT_EQ(Snapshot(dir_.Native()), before);
    EXPECT_EQ(server_.Requests("/LatestVersion/Game/Data/new.dat"), 0);
}

// Changes one byte of the text at the first place after `after`.
std::string FlipAfter(std::string text, const std::string& after) {
    const std::string::size_type at = text.find(after) + after.size();
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SignedCaseTest,
    ::testing::Values(
        SignedCase{"GoodSignature",
                   [](SignedRunTest& t) { t.ServeSignature(t.Signed(t.oldKey_, t.Statement(6))); },
                   nullptr},
        SignedCase{"SecondOfTwoKnownKeys",
                   [](SignedRunTest& t) { t.ServeSignature(t.Signed(t.newKey_, t.Statement(6))); },
                   nullptr},
        SignedCase{"SameReleaseAgain",
                   [](SignedRunTest& t) { t.ServeSignature(t.Signed(t.oldKey_, t.Statement(5))); },
                   nullptr},
        SignedCase{"ExpiryFarAhead",
                   [](SignedRunTest& t) {
                       ReleaseStatement s = t.Statement(6);
                       s.expiresAt = s.signedAt + 3650 * kDay;
                       t.ServeSignature(t.Signed(t.oldKey_, s));
                   },
                   nullptr},
        SignedCase{"NoSignature", [](SignedRunTest&) {}, "List of files is not signed"},
        // (A transient status, a 500 say, is tried again first.)
        SignedCase{"ErrorStatusForTheSignature",
                   [](SignedRunTest& t) {
                       t.server_.Serve("/LatestVersion/List.txt.sig",
                                       HttpServer::Reply(403, "text/html", "<html>no</html>"));
                   },
                   "List of files is not signed"},
        // A busy server, its attempts used up: its answer, never a word
        // about the signature.
        SignedCase{"BusySignatureServer",
                   [](SignedRunTest& t) {
                       retryTimes.mostAttempts = 1;
                       retryTimes.mostOutageMs = -1;
                       t.server_.Serve("/LatestVersion/List.txt.sig",
                                       HttpServer::Reply(503, "text/html", "<html>busy</html>"));
                   },
                   "Server answered HTTP 503", "Update server error"},
        SignedCase{"ErrorPageServedAsTheSignature",
                   [](SignedRunTest& t) {
                       t.ServeSignature("<html><body>502 Bad Gateway</body></html>\n");
                   },
                   "Signature of the list is not valid"},
        SignedCase{"ListChangedByOneByteAfterSigning",
                   [](SignedRunTest& t) {
                       t.ServeSignature(t.Signed(t.oldKey_, t.Statement(6)));
                       QByteArray list = t.ListText();
                       list[list.size() - 3] = list[list.size() - 3] == 'a' ? 'b' : 'a';
                       t.server_.Serve("/LatestVersion/List.txt",
                                       HttpServer::Reply(200, "text/plain", list));
                   },
                   "List of files does not match its signature"},
        SignedCase{"SignatureChangedByOneByte",
                   [](SignedRunTest& t) {
                       t.ServeSignature(
                           FlipAfter(t.Signed(t.oldKey_, t.Statement(6)), "signature "));
                   },
                   "Signature of the list is not valid"},
        SignedCase{"StatementChangedByOneByte",
                   [](SignedRunTest& t) {
                       t.ServeSignature(
                           Replaced(t.Signed(t.oldKey_, t.Statement(6)), "release 6", "release 9"));
                   },
                   "Signature of the list is not valid"},
        SignedCase{
            "KeyTheBuildDoesNotKnow",
            [](SignedRunTest& t) { t.ServeSignature(t.Signed(MadeKeyPair(), t.Statement(6))); },
            "Signature of the list is not valid"},
        SignedCase{"Rollback",
                   [](SignedRunTest& t) { t.ServeSignature(t.Signed(t.oldKey_, t.Statement(4))); },
                   "List of files is older than the game installed (release 4 < 5)",
                   "The server offers an older version"},
        SignedCase{"Expired",
                   [](SignedRunTest& t) {
                       ReleaseStatement s = t.Statement(6);
                       s.signedAt -= 30 * kDay;
                       s.expiresAt = s.signedAt + 7 * kDay;
                       t.ServeSignature(t.Signed(t.oldKey_, s));
                   },
                   "Signed list expired on ", "The server's file list expired"},
        SignedCase{"UnknownLine",
                   [](SignedRunTest& t) {
                       t.ServeSignature(Replaced(t.Signed(t.oldKey_, t.Statement(6)), "list-size",
                                                 "mirror https://elsewhere/\nlist-size"));
                   },
                   "Signature of the list is not valid"},
        SignedCase{"RepeatedKey",
                   [](SignedRunTest& t) {
                       t.ServeSignature(Replaced(t.Signed(t.oldKey_, t.Statement(6)), "release 6\n",
                                                 "release 6\nrelease 6\n"));
                   },
                   "Signature of the list is not valid"},
        SignedCase{"BadBase64",
                   [](SignedRunTest& t) {
                       t.ServeSignature(Replaced(t.Signed(t.oldKey_, t.Statement(6)), "signature ",
                                                 "signature !"));
                   },
                   "Signature of the list is not valid"},
        SignedCase{"Truncated",
                   [](SignedRunTest& t) {
                       const std::string text = t.Signed(t.oldKey_, t.Statement(6));
                       t.ServeSignature(text.substr(0, text.size() - 10));
                   },
                   "Signature of the list is not valid"},
        SignedCase{"EndlessSignature",
                   [](SignedRunTest& t) { t.ServeSignature(std::string(1 << 20, 'x')); },
                   "Signature of the list is not valid"}),
    [](const ::testing::TestParamInfo<SignedCase>& info) { return std::string(info.param.name); });

// A refused list is never read: nothing of it reaches the log.
TEST_F(SignedRunTest, ARefusalLogsItsCauseAndNothingOfTheList) {
    ReleaseStatement s = Statement(6);
    s.expiresAt = s.signedAt - kDay;
    ServeList();
    ServeSignature(Signed(oldKey_, s));
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    const std::vector<std::string> logged = LoggedFrom("Downloading file: List.txt");
    const std::vector<std::string> expected = {
        "Downloading file: List.txt",
        "Downloading file: List.txt.sig",
        "Signed list expired on " + FormatUtc(*s.expiresAt),
        "Deleted temporary list file",
    };
    EXPECT_EQ(logged, expected);
}

// The release is kept as applied once its signature holds, before the list
// changes anything; it stays through "Check files" (which forgets the record)
// and then refuses older ones. An unchanged list, answered with 304, is
// checked the same way.
TEST_F(SignedRunTest, TheInstalledReleaseIsRaisedWhenItsSignatureHoldsAndOutlivesTheRecord) {
    HttpServer::Response missing = HttpServer::Reply(404, "text/html", "gone");
    server_.Serve("/LatestVersion/Game/Data/new.dat", missing);
    ServeList("\"r3\"");
    ServeSignature(Signed(oldKey_, Statement(3)));
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(InstalledReleaseNumber(), 3u) << "raised although one file failed";

    server_.Serve("/LatestVersion/Game/Data/new.dat", "application/octet-stream", "new");
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(InstalledReleaseNumber(), 3u);

    const int notModified = server_.NotModified("/LatestVersion/List.txt");
    StartAgain(); // the list has not changed: 304, and the same signature
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.NotModified("/LatestVersion/List.txt"), notModified + 1);
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt.sig"), 3);

    // An old release served again after the record is gone is still old.
    fs::remove(dir_.Native("Game/TorvanielLauncher/" + std::string(kVerifiedFilesName)));
    ServeSignature(Signed(oldKey_, Statement(2)));
    ExpectTheNextStartRefusedAsOlder(
        "List of files is older than the game installed (release 2 < 3)");
    EXPECT_EQ(InstalledReleaseNumber(), 3u);
}

// Release N applied, N+1 fails on one of its files with most of it on disk,
// then the server serves N again: taking it would undo what N+1 changed.
TEST_F(SignedRunTest, AHalfAppliedReleaseCanOnlyGoForward) {
    ServeList();
    const QByteArray listTwo = ListText();
    const std::string signatureTwo = Signed(oldKey_, Statement(2));
    ServeSignature(signatureTwo);
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);

    Publish("Game\\Data\\more.dat", "more", false);
    Publish("Game\\Data\\late.dat", HttpServer::Reply(404, "text/html", "gone"),
            DigestOf(QByteArray("late")));
    ServeList();
    ServeSignature(Signed(oldKey_, Statement(3)));
    StartAgain();
    RunToEnd();
    ASSERT_EQ(updateState, Failed);
    ASSERT_EQ(ReadInstalled("Game\\Data\\more.dat"), "more");

    server_.Serve("/LatestVersion/List.txt", HttpServer::Reply(200, "text/plain", listTwo));
    ServeSignature(signatureTwo);
    ExpectTheNextStartRefusedAsOlder(
        "List of files is older than the game installed (release 2 < 3)");
}

// A signature that cannot be saved is the player's disk: the list is not
// applied, and nothing says the server's list is not signed.
TEST_F(SignedRunTest, ASignatureThatCannotBeSavedIsAFailedWrite) {
    ServeList();
    ServeSignature(Signed(oldKey_, Statement(6)));
    dir_.MakeDir("Game/TorvanielLauncher/List.txt.sig"); // a folder where it must go
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    const std::vector<std::string> logged = Logged();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Failed to write file"), logged.end());
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "List of files is not signed"), logged.end());
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "UnknownContentError"), logged.end());
    EXPECT_EQ(Holder().StatusText->text(), "Failed to write file");
    EXPECT_FALSE(Installed("Game\\Data\\new.dat"));
    EXPECT_TRUE(Installed("Game\\Data\\junk.dat"));
}

// A 304 whose saved list is in doubt brings the whole list again; its
// signature is fetched and checked once in the run, not once a list.
TEST_F(SignedRunTest, AListFetchedAgainIsCheckedAgainstTheOneSignature) {
    ServeList("\"v1\"");
    ServeSignature(Signed(oldKey_, Statement(6)));
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    const std::string kept = "Game/TorvanielLauncher/" + std::string(kKeptListName);
    std::string text = dir_.Read(kept);
    text[text.size() - 3] ^= 1;
    dir_.Write(kept, text);
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt.sig"), 2);
    const std::vector<std::string> logged = LoggedFrom("Downloading file: List.txt");
    const std::vector<std::string> expected = {
        "Downloading file: List.txt",
        "Downloading file: List.txt.sig",
        "List of files is signed: release 6",
        "Could not use the saved list of files, downloading it again",
        "Downloading file: List.txt",
    };
    EXPECT_EQ(std::vector<std::string>(logged.begin(),
                                       logged.begin() + std::min(logged.size(), expected.size())),
              expected);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "List of files is signed: release 6"), 1);
}

// A build without keys asks for no signature and applies the list as it is.
TEST_F(SignedRunTest, WithoutKeysNoSignatureIsAskedFor) {
    releasePublicKeys.clear();
    ServeList();
    ServeSignature("whatever");
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt.sig"), 0);
    EXPECT_FALSE(fs::exists(dir_.Native(kInstalledRelease)));
}
