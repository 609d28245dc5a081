// The built launcher, configured for a server on loopback, started from
// prepared installs as a player starts it, against a real HTTP server that
// serves a release made by release-publish. What the windows show is read
// through the window probe, preloaded into every process the run starts;
// buttons are pressed with xdotool, as a person presses them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/httpserver.h"
#include "support/tempdir.h"
#include "support/testdata.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kLauncherFolder = "Game/TorvanielLauncher/Release";
const std::string kGame = "Game/Torvaniel/Code/Current/Release/Torvaniel.exe";

// One process's windows, as the probe wrote them.
struct WindowState {
    int pid = 0;
    std::string executable;
    std::vector<std::string> windowTitles;
    std::map<std::string, std::string> labels;
    struct Button {
        std::string text;
        bool enabled = false;
        int x = 0;
        int y = 0;
    };
    std::map<std::string, Button> buttons;
    std::vector<std::string> rows;
    std::map<std::string, std::pair<int, int>> sizes; // by window class, device pixels

    // A log row ends with the text (the rows begin with their time).
    bool Logged(const std::string& text) const {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.size() >= text.size() &&
                   row.compare(row.size() - text.size(), text.size(), text) == 0;
        });
    }
    std::string Label(const std::string& name) const {
        const auto found = labels.find(name);
        return found == labels.end() ? std::string() : found->second;
    }
};

std::string Unescaped(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            plain += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

WindowState ParseState(const std::string& text) {
    WindowState state;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) {
            fields.push_back(Unescaped(field));
        }
        fields.resize(std::max<std::size_t>(fields.size(), 6));
        const std::string& kind = fields[0];
        if (kind == "process") {
            state.pid = std::atoi(fields[1].c_str());
            state.executable = fields[2];
        } else if (kind == "window") {
            state.windowTitles.push_back(fields[2]);
        } else if (kind == "label") {
            state.labels[fields[1]] = fields[2];
        } else if (kind == "button") {
            state.buttons[fields[1]] = {fields[2], fields[3] == "1", std::atoi(fields[4].c_str()),
                                        std::atoi(fields[5].c_str())};
        } else if (kind == "row") {
            state.rows.push_back(fields[2]);
        } else if (kind == "size") {
            state.sizes[fields[1]] = {std::atoi(fields[2].c_str()), std::atoi(fields[3].c_str())};
        }
    }
    return state;
}

bool IsRunning(int pid) {
    return kill(pid, 0) == 0;
}

bool ShowsUpToDate(const WindowState& state);

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.MakeDir("probe");
        dir_.MakeDir("release");
        dir_.MakeDir("install");
    }

    void TearDown() override {
        if (nginxPid_ > 0) {
            kill(nginxPid_, SIGTERM);
        }
        // Everything the run started lies in this test's folder; end it all.
        const std::string mine = dir_.Native() + "/";
        for (int pid : ProcessesBelow(mine)) {
            kill(pid, SIGKILL);
        }
        if (child_ > 0) {
            waitpid(child_, nullptr, 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ProcessesBelow(mine).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }

    static std::vector<int> ProcessesBelow(const std::string& folder) {
        std::vector<int> found;
        for (int pid : ProcessIds()) {
            if (ExecutableOf(pid).rfind(folder, 0) == 0) {
                found.push_back(pid);
            }
        }
        return found;
    }

    std::string Release(const std::string& relative = "") const {
        return dir_.Native(relative.empty() ? "release" : "release/" + relative);
    }
    std::string Install(const std::string& relative = "") const {
        return dir_.Native(relative.empty() ? "install" : "install/" + relative);
    }

    // A release as a publisher lays it out: the launcher, the sample game and
    // data files of mixed sizes in nested folders, listed by release-publish.
    void MakeRelease(const std::string& launcherBytes) {
        dir_.Write("release/" + kLauncherFolder + "/TorvanielLauncher.exe", launcherBytes);
        fs::permissions(Release(kLauncherFolder + "/TorvanielLauncher.exe"), fs::perms::owner_exec,
                        fs::perm_options::add);
        fs::create_directories(fs::path(Release(kGame)).parent_path());
        fs::copy_file(SAMPLE_GAME, Release(kGame));
        std::mt19937 random(7);
        for (int i = 0; i < 40; ++i) {
            dir_.Write("release/Game/Torvaniel/Data/Set" + std::to_string(i % 4) + "/Part" +
                           std::to_string(i) + ".dat",
                       RandomBytes(random, random() % 150000));
        }
        dir_.Write("release/Game/Torvaniel/Data/Empty.dat", "");
        PublishRelease();
    }
    // Signed, as the built program demands, with a release number that grows.
    void PublishRelease() {
        const CommandResult published = RunCommand(
            std::string(RELEASE_PUBLISH) + " --sign '" RELEASE_KEY "' '" + Release() + "' 2>&1");
        ASSERT_EQ(published.exitCode, 0) << published.output;
    }

    // Every file of the release at /LatestVersion/..., and the patch notes.
    void Serve() {
        server_ = std::make_unique<HttpServer>(SERVER_ADDRESS, SERVER_PORT);
        ASSERT_TRUE(server_->Listening()) << SERVER_ADDRESS << ":" << SERVER_PORT;
        // As a player's launcher meets its server: over TLS, with a chain
        // that ends in the one CA the build trusts.
        server_->UseTls(TEST_PKI "/server.pem", TEST_PKI "/server.key");
        for (const auto& entry : fs::recursive_directory_iterator(Release())) {
            if (entry.is_regular_file()) {
                const std::string relative = fs::relative(entry.path(), Release()).string();
                // Ranges as a static server answers them: a large file with
                // a chunk index in the release (the launcher, in a build
                // with its debugging data) is patched.
                HttpServer::Response file =
                    HttpServer::Reply(200, "application/octet-stream",
                                      QByteArray::fromStdString(ReadWhole(entry.path())));
                file.ranges = HttpServer::Ranges::Honour;
                server_->Serve(QString::fromStdString("/LatestVersion/" + relative), file);
            }
        }
        server_->Serve("/launcher.php", "text/html",
                       "<html><body><h1>Patch notes</h1><p>The sample release.</p></body></html>");
    }

    // The player's install: the launcher they have, plus what `prepare` lays.
    void InstallLauncher(const std::string& bytes) {
        dir_.Write("install/" + kLauncherFolder + "/TorvanielLauncher.exe", bytes);
        fs::permissions(Install(kLauncherFolder + "/TorvanielLauncher.exe"), fs::perms::owner_exec,
                        fs::perm_options::add);
    }

    // Starts the launcher in `folder` as a player does, with the probe; with
    // a file-size limit, every write past it fails as on a full disk.
    void Start(const std::string& folder, rlim_t fileSizeLimit = RLIM_INFINITY) {
        child_ = Spawn(folder, fileSizeLimit);
        ASSERT_GT(child_, 0);
    }
    pid_t Spawn(const std::string& folder, rlim_t fileSizeLimit = RLIM_INFINITY,
                std::optional<struct rlimit> openFiles = std::nullopt,
                const std::vector<std::string>& extraEnvironment = {}) {
        // The probe comes before the sanitizer runtime in the library order;
        // that is sound, since the runtime is the probe's own dependency and
        // is set up before any of the probe's code runs.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> environment = {
            "LD_PRELOAD=" + std::string(WINDOW_PROBE),
            "WINDOW_PROBE_DIR=" + dir_.Native("probe"),
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0",
        };
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("WINDOW_PROBE_DIR=", 0) != 0 &&
                text.rfind("ASAN_OPTIONS=", 0) != 0) {
                environment.push_back(text);
            }
        }
        std::vector<char*> envp;
        for (std::string& text : environment) {
            envp.push_back(&text[0]);
        }
        envp.push_back(nullptr);
        std::string program = folder + "/TorvanielLauncher.exe";
        char* argv[] = {&program[0], nullptr};
        const pid_t child = fork();
        if (child == 0) {
            if (fileSizeLimit != RLIM_INFINITY) {
                signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
                const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (openFiles) {
                setrlimit(RLIMIT_NOFILE, &*openFiles);
            }
            if (chdir(folder.c_str()) == 0) {
                execve(program.c_str(), argv, envp.data());
            }
            _exit(127);
        }
        return child;
    }

    // The launcher that was started, once it ended (within a minute).
    int AwaitChildExit() {
        const int code = AwaitExit(child_);
        child_ = -1;
        return code;
    }
    static int AwaitExit(pid_t child) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            QTest::qWait(20);
        }
        return -1;
    }

    std::vector<WindowState> States() const {
        std::vector<WindowState> states;
        for (const auto& entry : fs::directory_iterator(dir_.Native("probe"))) {
            if (entry.path().extension() == ".state") {
                states.push_back(ParseState(ReadWhole(entry.path())));
            }
        }
        return states;
    }

    // The first state that `wanted` accepts, waited for while the server
    // answers (two minutes at most: the sanitizer build is slow to start).
    std::optional<WindowState> AwaitState(const std::function<bool(const WindowState&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const WindowState& state : States()) {
                if (wanted(state)) {
                    return state;
                }
            }
            QTest::qWait(20);
        }
        for (const WindowState& state : States()) {
            ADD_FAILURE() << "pid " << state.pid << " " << state.executable << " status \""
                          << state.Label("StatusText") << "\", last row \""
                          << (state.rows.empty() ? "" : state.rows.front()) << "\"";
        }
        return std::nullopt;
    }

    void Press(const WindowState::Button& button) {
        const std::string command = "xdotool mousemove --sync " + std::to_string(button.x) + " " +
                                    std::to_string(button.y) + " click 1";
        EXPECT_EQ(RunCommand(command).exitCode, 0) << command;
    }

    bool AwaitGone(int pid) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (IsRunning(pid) && std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(20);
        }
        return !IsRunning(pid);
    }

    CommandResult Verify() const {
        return RunCommand(std::string(RELEASE_PUBLISH) + " --verify '" + Release() + "' '" +
                          Install() + "' --public '" RELEASE_PUBLIC "' 2>&1");
    }

    // A player's first start of an install that holds `launcher` alone: the
    // copy it starts ends up to date, and the install is the release.
    void FirstStartEndsUpToDate(const std::string& launcher) {
        InstallLauncher(launcher);
        Start(Install(kLauncherFolder));
        EXPECT_EQ(AwaitChildExit(), 0);
        ASSERT_TRUE(AwaitState(ShowsUpToDate));
        const CommandResult verified = Verify();
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }

    // The release served by nginx instead, on the compiled-in address, over
    // TLS with the tests' certificate: how a real static server maps names.
    // With an access log, each request's line goes there.
    void ServeWithNginx(const std::string& accessLog = "off") {
        dir_.MakeDir("www");
        fs::create_directory_symlink(Release(), dir_.Native("www/LatestVersion"));
        dir_.Write("www/launcher.php", "<html><body><h1>Patch notes</h1></body></html>");
        const std::string state = dir_.Native("nginx");
        const std::string command = "bash -c 'source \"" NGINX_HELPER
                                    "\" && NGINX_ADDRESS=" SERVER_ADDRESS " start_nginx \"" +
                                    dir_.Native("www") + "\" \"" + state + "\" " +
                                    std::to_string(SERVER_PORT) + " \"" + accessLog +
                                    "\" \"" TEST_PKI "/server.pem\" \"" TEST_PKI
                                    "/server.key\" </dev/null >\"" +
                                    dir_.Native("nginx.out") + "\" 2>&1 && echo $nginx_pid'";
        const CommandResult started = RunCommand(command);
        ASSERT_EQ(started.exitCode, 0) << started.output << ReadWhole(state + "/error.log");
        nginxPid_ = std::atoi(started.output.c_str());
        ASSERT_GT(nginxPid_, 0) << started.output;
    }

    TempDir dir_;
    pid_t nginxPid_ = -1;
    std::unique_ptr<HttpServer> server_;
    pid_t child_ = -1;
};

bool ShowsUpToDate(const WindowState& state) {
    return state.Label("StatusText") == "Game is up to date" &&
           state.Logged("Game is up to date") && state.buttons.count("Play") != 0 &&
           state.buttons.at("Play").enabled;
}

TEST_F(EndToEnd, TheFirstStartUpdatesTheInstallFromItsCopyAndPlayStartsTheGame) {
    const std::string launcher = ReadWhole(LAUNCHER);
    MakeRelease(launcher);
    Serve();
    // An older install: some data missing, one file changed, one no longer
    // published, and a player's own folder beside Game.
    InstallLauncher(launcher);
    for (int i = 0; i < 40; i += 3) {
        const std::string part = "Game/Torvaniel/Data/Set" + std::to_string(i % 4) + "/Part" +
                                 std::to_string(i) + ".dat";
        dir_.Write("install/" + part, ReadWhole(Release(part)));
    }
    dir_.Write("install/Game/Torvaniel/Data/Set1/Part1.dat", "last week's bytes");
    dir_.Write("install/Game/Torvaniel/Data/Retired.dat", "no longer published");
    dir_.Write("install/Screenshots/first-win.png", "the player's own");
    ASSERT_NE(Verify().exitCode, 0);

    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0) << "the first start only makes the copy and starts it";
    const std::optional<WindowState> done = AwaitState(ShowsUpToDate);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->executable, Install(kLauncherFolder + "/LAUNCHER_TEMP_EXE_FOLDER1/"
                                                          "TorvanielLauncher.exe"));
    const CommandResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_FALSE(fs::exists(Install("Game/Torvaniel/Data/Retired.dat")));
    EXPECT_EQ(ReadWhole(Install("Screenshots/first-win.png")), "the player's own");
    EXPECT_TRUE(done->Logged("Deleted file: Game/Torvaniel/Data/Retired.dat"));
    EXPECT_TRUE(done->Logged("Downloading file: Game/Torvaniel/Data/Set1/Part1.dat"));
    EXPECT_TRUE(done->Logged("Game is up to date"));
    EXPECT_TRUE(done->Logged("List of files is signed: release 1"));
    EXPECT_EQ(ReadWhole(Install("Game/TorvanielLauncher/installedRelease.txt")),
              "torvaniel-installed-release 1\nrelease 1\n");
    EXPECT_EQ(server_->Requests("/LatestVersion/Game/Torvaniel/Data/Set0/Part0.dat"), 0);
    // The patch notes too came over TLS from the one trusted CA, through the
    // launcher's own connections: the web engine trusts no such CA.
    EXPECT_EQ(server_->Requests("/launcher.php"), 1);
    // What it verified, kept for the next start: the files it found as
    // listed, and the ones it downloaded, in the record's journal.
    const std::string recordPath = Install("Game/TorvanielLauncher/verifiedFiles.txt");
    const std::string record = ReadWhole(recordPath) + ReadWhole(recordPath + ".journal");
    EXPECT_EQ(record.rfind("torvaniel-verified-files 2\n", 0), 0u);
    EXPECT_NE(record.find("\nGame\\Torvaniel\\Data\\Set0\\Part0.dat\t"), std::string::npos);
    EXPECT_NE(record.find("\nGame\\Torvaniel\\Data\\Set1\\Part1.dat\t"), std::string::npos);

    Press(done->buttons.at("Play"));
    const std::optional<WindowState> game = AwaitState([&](const WindowState& state) {
        return state.executable == Install(kGame) && !state.windowTitles.empty();
    });
    ASSERT_TRUE(game);
    EXPECT_EQ(game->windowTitles, std::vector<std::string>{"Torvaniel"});
    EXPECT_TRUE(AwaitGone(done->pid)) << "Play closes the launcher";
}

// What a start costs follows what changed: the second start of an install
// that is up to date reads none of its files and is told the list has not
// changed; "Check files" has the next start read them all.
TEST_F(EndToEnd, ASecondStartReadsNoGameFileAndCheckFilesReadsThemAll) {
    MakeRelease(ReadWhole(LAUNCHER));
    constexpr std::uint64_t kBig = 96ull << 20;
    std::ofstream(Release("Game/Torvaniel/Data/Big.dat")).close();
    fs::resize_file(Release("Game/Torvaniel/Data/Big.dat"), kBig);
    PublishRelease();
    Serve();
    HttpServer::Response list = HttpServer::Reply(
        200, "text/plain", QByteArray::fromStdString(ReadWhole(Release("List.txt"))));
    list.etag = "\"release-1\"";
    server_->Serve("/LatestVersion/List.txt", list);
    // The install is the release, laid down a while before the first start:
    // the record trusts no file changed within two seconds of its entry.
    fs::copy(Release("Game"), Install("Game"), fs::copy_options::recursive);
    std::this_thread::sleep_for(2100ms);

    auto startUpToDate = [this](const std::vector<int>& before) {
        Start(Install(kLauncherFolder));
        EXPECT_EQ(AwaitChildExit(), 0);
        return AwaitState([&before](const WindowState& state) {
            return ShowsUpToDate(state) &&
                   std::find(before.begin(), before.end(), state.pid) == before.end();
        });
    };
    const std::optional<WindowState> first = startUpToDate({});
    ASSERT_TRUE(first);
    const std::uint64_t firstRead = BytesReadBy(std::to_string(first->pid));
    EXPECT_GE(firstRead, kBig) << "the first start reads every file";
    kill(first->pid, SIGKILL);
    ASSERT_TRUE(AwaitGone(first->pid));

    const std::optional<WindowState> second = startUpToDate({first->pid});
    ASSERT_TRUE(second);
    const std::uint64_t secondRead = BytesReadBy(std::to_string(second->pid));
    // Besides the launcher's own digest, at the start and at the end of the
    // run (a sanitizer's build of it is 29 MB).
    const std::uint64_t launcherBytes =
        fs::file_size(Install(kLauncherFolder + "/TorvanielLauncher.exe"));
    EXPECT_LT(secondRead, kBig / 2 + 2 * launcherBytes) << "the first start read " << firstRead;
    EXPECT_EQ(server_->NotModified("/LatestVersion/List.txt"), 1);
    EXPECT_TRUE(second->Logged("Downloading file: List.txt"));
    EXPECT_FALSE(second->Logged("Downloading file: Game/Torvaniel/Data/Big.dat"));

    ASSERT_TRUE(second->buttons.count("CheckFiles"));
    EXPECT_TRUE(second->buttons.at("CheckFiles").enabled);
    Press(second->buttons.at("CheckFiles"));
    const std::optional<WindowState> third = AwaitState([&](const WindowState& state) {
        return ShowsUpToDate(state) && state.pid != first->pid && state.pid != second->pid;
    });
    ASSERT_TRUE(third);
    EXPECT_GE(BytesReadBy(std::to_string(third->pid)), kBig) << "Check files reads every file";
    EXPECT_EQ(server_->NotModified("/LatestVersion/List.txt"), 1) << "and fetches the list whole";
    EXPECT_TRUE(AwaitGone(second->pid));
    const CommandResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

// A launcher killed in the middle of a large download (a crash, the task
// manager, a power cut): the next start asks the server for the rest only,
// and the file comes whole and as listed.
TEST_F(EndToEnd, AKilledDownloadIsResumedByTheNextStart) {
    const std::string big = "Game/Torvaniel/Data/Big.pak";
    std::mt19937 random(11);
    dir_.MakeDir("release/Game/Torvaniel/Data");
    dir_.Write("release/" + big, RandomBytes(random, 48u << 20));
    MakeRelease(ReadWhole(LAUNCHER));
    Serve();
    HttpServer::Response file = HttpServer::Reply(
        200, "application/octet-stream", QByteArray::fromStdString(ReadWhole(Release(big))));
    file.etag = "\"big-1\"";
    file.ranges = HttpServer::Ranges::Honour;
    HttpServer::Response slow = file;
    slow.pieces = 480; // 100 KiB every 10 ms: about 5 s for the file
    slow.pieceDelayMs = 10;
    const QString path = QString::fromStdString("/LatestVersion/" + big);
    server_->Serve(path, slow);
    InstallLauncher(ReadWhole(LAUNCHER));

    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0);
    // Killed once what arrived has been noted at least once.
    const std::string note = Install(big + ".resume");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(note) && std::chrono::steady_clock::now() < deadline) {
        QTest::qWait(5);
    }
    ASSERT_TRUE(fs::exists(note));
    for (int pid : ProcessesBelow(dir_.Native() + "/")) {
        kill(pid, SIGKILL);
    }
    ASSERT_FALSE(fs::exists(Install(big)));
    const qint64 sentBeforeTheKill = server_->BytesSent(path);

    server_->Serve(path, file);
    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0);
    const std::optional<WindowState> done = AwaitState(ShowsUpToDate);
    ASSERT_TRUE(done);
    const QByteArray request = server_->LastRequest(path);
    const int at = request.indexOf("Range: bytes=");
    ASSERT_GE(at, 0) << request.toStdString();
    const qint64 from = request.mid(at + 13, request.indexOf('-', at) - at - 13).toLongLong();
    EXPECT_GE(from, 4 << 20) << "the note counts what was written";
    EXPECT_LE(from, sentBeforeTheKill);
    EXPECT_NE(request.indexOf("If-Range: \"big-1\""), -1);
    EXPECT_EQ(server_->BytesSent(path) - sentBeforeTheKill, (48 << 20) - from) << "the rest only";
    EXPECT_EQ(ReadWhole(Install(big)), ReadWhole(Release(big)));
    EXPECT_FALSE(fs::exists(Install(big + ".part")));
    EXPECT_FALSE(fs::exists(note));
    const CommandResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

// A large file changed in the middle comes as the ranges around the change,
// from nginx as from any static server: nginx's own log counts what it sent.
TEST_F(EndToEnd, APatchedFileComesFromNginxAsTheRangesItLacks) {
    const std::string big = "Game/Torvaniel/Data/Big.pak";
    std::mt19937 random(13);
    const std::string old = RandomBytes(random, 24u << 20);
    const std::string fresh =
        old.substr(0, 12u << 20) + RandomBytes(random, 1u << 20) + old.substr(12u << 20);
    dir_.Write("release/" + big, fresh);
    const std::string launcher = ReadWhole(LAUNCHER);
    MakeRelease(launcher);
    ASSERT_TRUE(fs::is_directory(Release("List.txt.chunks")));
    const std::string accessLog = dir_.Native("access.log");
    ServeWithNginx(accessLog);
    InstallLauncher(launcher);
    dir_.Write("install/" + big, old);
    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0);
    const std::optional<WindowState> done = AwaitState(ShowsUpToDate);
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::any_of(done->rows.begin(), done->rows.end(), [&](const std::string& row) {
        return row.find("Patched " + big + ": ") != std::string::npos;
    })) << testing::PrintToString(done->rows);
    EXPECT_EQ(ReadWhole(Install(big)), fresh);
    const CommandResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // "GET <path> HTTP/..." <status> <body bytes sent>
    std::istringstream lines(ReadWhole(accessLog));
    std::string line;
    std::int64_t fileBytes = 0;
    std::int64_t indexBytes = 0;
    int ranges = 0;
    // (The path, without the query that names the version.)
    const std::regex request("\"GET ([^ ?]+)[^ ]* [^\"]*\" ([0-9]+) ([0-9]+)");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, request)) {
            continue;
        }
        if (match[1] == "/LatestVersion/" + big) {
            EXPECT_EQ(match[2], "206") << line;
            fileBytes += std::stoll(match[3]);
            ++ranges;
        } else if (match[1].str().rfind("/LatestVersion/List.txt.chunks/", 0) == 0) {
            EXPECT_EQ(match[2], "200") << line;
            indexBytes += std::stoll(match[3]);
        }
    }
    EXPECT_GE(ranges, 1);
    EXPECT_GT(indexBytes, 0);
    // The megabyte inserted, and at most a chunk on each side of it.
    EXPECT_GE(fileBytes, 1 << 20);
    EXPECT_LE(fileBytes, 3 << 20);
    EXPECT_LT(indexBytes, 8 << 10);
}

// Names with "%" (one that reads as an encoded "?"), "&", spaces, non-ASCII
// letters, and one of 244 bytes: nginx serves each under the name it has,
// and the launcher fetches it.
TEST_F(EndToEnd, NamesThatAUrlMustEncodeComeFromNginxAsTheyAre) {
    const std::string launcher = ReadWhole(LAUNCHER);
    MakeRelease(launcher);
    const std::string names[] = {"q%3Fx %41 & more.dat", "M\xC3\xA4rchen \xE2\x82\xAC.dat",
                                 std::string(240, 'n') + ".dat"};
    for (const std::string& name : names) {
        dir_.Write("release/Game/Torvaniel/Data/" + name, "the bytes of " + name);
    }
    PublishRelease();
    ServeWithNginx();
    ASSERT_NO_FATAL_FAILURE(FirstStartEndsUpToDate(launcher));
    for (const std::string& name : names) {
        EXPECT_EQ(ReadWhole(Install("Game/Torvaniel/Data/" + name)), "the bytes of " + name);
    }
}

// A list made in the Windows code page (Å as the byte 0xC5) beside a line
// that it cannot hold (€, left in UTF-8): nginx keeps the files under their
// UTF-8 names, and the launcher asks for them so.
TEST_F(EndToEnd, AListInTheWindowsCodePageNamesTheFilesNginxKeepsInUtf8) {
    const std::string launcher = ReadWhole(LAUNCHER);
    MakeRelease(launcher);
    const std::string asa = "Game/Data/\xC3\x85sa.txt";
    const std::string euro = "Game/Torvaniel/Data/M\xC3\xA4rchen \xE2\x82\xAC.dat";
    dir_.Write("release/" + asa, "the bytes of \xC3\x85sa");
    dir_.Write("release/" + euro, "the bytes of M\xC3\xA4rchen");
    PublishRelease();
    const CommandResult rewritten =
        RunCommand(std::string(CODE_PAGE_LIST) + " '" RELEASE_KEY "' '" + Release() + "' 2>&1");
    ASSERT_EQ(rewritten.exitCode, 0) << rewritten.output;
    const std::string list = ReadWhole(Release("List.txt"));
    ASSERT_NE(list.find("F#Game\\Data\\\xC5sa.txt#"), std::string::npos) << list;
    ASSERT_NE(list.find("M\xC3\xA4rchen \xE2\x82\xAC.dat"), std::string::npos) << list;
    const std::string accessLog = dir_.Native("access.log");
    ServeWithNginx(accessLog);
    ASSERT_NO_FATAL_FAILURE(FirstStartEndsUpToDate(launcher));
    EXPECT_EQ(ReadWhole(Install(asa)), "the bytes of \xC3\x85sa");
    EXPECT_EQ(ReadWhole(Install(euro)), "the bytes of M\xC3\xA4rchen");
    EXPECT_TRUE(std::regex_search(
        ReadWhole(accessLog),
        std::regex("\"GET /LatestVersion/Game/Data/%C3%85sa\\.txt\\?sha256=[0-9a-f]{16} "
                   "HTTP/1\\.1\" 200")));
}

TEST_F(EndToEnd, ANewLauncherOnTheServerRestartsTheCopyIntoIt) {
    const std::string installed = ReadWhole(LAUNCHER);
    // The same program with other bytes: what a new build looks like to the
    // digest.
    const std::string published = installed + "\npublished build 2\n";
    MakeRelease(published);
    Serve();
    InstallLauncher(installed);

    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0);
    const std::optional<WindowState> done = AwaitState([&](const WindowState& state) {
        return ShowsUpToDate(state) && ReadWhole(state.executable) == published;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(ReadWhole(Install(kLauncherFolder + "/TorvanielLauncher.exe")), published);
    const CommandResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // The first copy ran the old launcher and is gone.
    EXPECT_EQ(ProcessesBelow(Install(kLauncherFolder + "/")), std::vector<int>{done->pid});
    EXPECT_EQ(server_->Requests("/LatestVersion/Game/TorvanielLauncher/Release/"
                                "TorvanielLauncher.exe"),
              1);
}

// A double click: two starts a few milliseconds apart. The second start
// must not clear the folder that the first one's copy runs from (the copy
// would then take the root of the disk for its install); one window stays,
// with the install brought up to date where it lies.
TEST_F(EndToEnd, TwoStartsAtOnceLeaveOneWindowAndWriteOnlyTheInstall) {
    const std::string launcher = ReadWhole(LAUNCHER);
    MakeRelease(launcher);
    Serve();
    for (const int offset : {0, 10, 50}) {
        SCOPED_TRACE("second start after " + std::to_string(offset) + " ms");
        fs::remove_all(dir_.Native("probe"));
        dir_.MakeDir("probe");
        fs::remove_all(Install());
        InstallLauncher(launcher);
        const std::string release = Install(kLauncherFolder);

        const pid_t first = Spawn(release);
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        const pid_t second = Spawn(release);
        // A start ends once its copy runs; one that overlaps a copy's own
        // start is stopped by it, as every other launcher is.
        for (const pid_t start : {first, second}) {
            const int code = AwaitExit(start);
            EXPECT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
        }
        const std::optional<WindowState> done = AwaitState(ShowsUpToDate);
        ASSERT_TRUE(done);
        EXPECT_TRUE(
            done->Logged("Current directory after opening temporary application: " + release));
        // The other copy, if it got as far as a window, is stopped by the one
        // that came after it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (ProcessesBelow(release + "/").size() > 1 &&
               std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(20);
        }
        EXPECT_EQ(ProcessesBelow(release + "/"), std::vector<int>{done->pid});
        const CommandResult verified = Verify();
        std::string rows;
        for (const std::string& row : done->rows) {
            rows += row + "\n";
        }
        EXPECT_EQ(verified.exitCode, 0) << verified.output << rows;
        EXPECT_FALSE(fs::exists("/Game")) << "an install at the root of the disk";
        kill(done->pid, SIGKILL);
        AwaitGone(done->pid);
    }
}

TEST_F(EndToEnd, WithTheServerDownTheWindowOffersPlayOffline) {
    InstallLauncher(ReadWhole(LAUNCHER));
    Start(Install(kLauncherFolder));
    EXPECT_EQ(AwaitChildExit(), 0);
    const std::optional<WindowState> failed = AwaitState([](const WindowState& state) {
        return state.buttons.count("Play") != 0 &&
               state.buttons.at("Play").text == "Play Offline" &&
               state.Logged("Failed to connect to the server");
    });
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->buttons.at("Play").enabled);
    EXPECT_EQ(failed->Label("StatusText"), "Failed to connect to server");
    EXPECT_FALSE(fs::exists(Install("Game/Torvaniel")));
}

// On a scaled display the window is its design (733 x 451) times the
// screen's factor, whatever the factor: 125 % is not drawn at 100 % nor
// 150 % at 200 %. (The factor is given as the toolkit takes it from the
// environment; on Windows it is the player's setting, passed through.)
TEST_F(EndToEnd, TheWindowIsItsDesignTimesTheScreensFactor) {
    InstallLauncher(ReadWhole(LAUNCHER));
    for (const double factor : {1.0, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(factor);
        child_ = Spawn(Install(kLauncherFolder), RLIM_INFINITY, std::nullopt,
                       {"QT_SCREEN_SCALE_FACTORS=" + std::to_string(factor)});
        ASSERT_GT(child_, 0);
        EXPECT_EQ(AwaitChildExit(), 0);
        const std::optional<WindowState> shown = AwaitState([](const WindowState& state) {
            return state.buttons.count("Play") != 0 &&
                   state.buttons.at("Play").text == "Play Offline" &&
                   state.sizes.count("MainWindow") != 0;
        });
        ASSERT_TRUE(shown);
        const auto [width, height] = shown->sizes.at("MainWindow");
        EXPECT_NEAR(width, 733 * factor, 2);
        EXPECT_NEAR(height, 451 * factor, 2);
        kill(shown->pid, SIGKILL);
        ASSERT_TRUE(AwaitGone(shown->pid));
        fs::remove_all(Install(kLauncherFolder + "/LAUNCHER_TEMP_EXE_FOLDER1"));
        for (const auto& entry : fs::directory_iterator(dir_.Native("probe"))) {
            fs::remove(entry.path());
        }
    }
}

// With no room for the temporary copy the first start says so and fails,
// instead of showing nothing and ending well.
TEST_F(EndToEnd, ACopyThatCannotBeMadeShowsWhyAndEndsWithAFailure) {
    InstallLauncher(ReadWhole(LAUNCHER));
    Start(Install(kLauncherFolder), 256 * 1024); // the launcher is larger
    const std::optional<WindowState> box = AwaitState([](const WindowState& state) {
        return state.labels.count("qt_msgbox_label") != 0 && state.buttons.size() == 1;
    });
    ASSERT_TRUE(box);
    const std::string text = box->Label("qt_msgbox_label");
    EXPECT_EQ(text.rfind("TorvanielLauncher could not start: could not copy ", 0), 0u) << text;
    EXPECT_NE(text.find("(File too large)"), std::string::npos) << text;
    Press(box->buttons.begin()->second);
    EXPECT_EQ(AwaitChildExit(), 1);
    EXPECT_FALSE(fs::exists(Install(kLauncherFolder + "/LAUNCHER_TEMP_EXE_FOLDER1")));
}

// The web engine dies at start when the process may hold too few files
// open: the launcher raises its own limit as far as the system lets it, and
// where that is still too low it says so.
TEST_F(EndToEnd, TooFewOpenFilesAreRaisedOrRefusedWithABox) {
    MakeRelease(ReadWhole(LAUNCHER));
    Serve();
    InstallLauncher(ReadWhole(LAUNCHER));
    const std::string copy = kLauncherFolder + "/LAUNCHER_TEMP_EXE_FOLDER1";
    dir_.Write("install/" + copy + "/TorvanielLauncher.exe", ReadWhole(LAUNCHER));
    fs::permissions(Install(copy + "/TorvanielLauncher.exe"), fs::perms::owner_exec,
                    fs::perm_options::add);

    child_ = Spawn(Install(copy), RLIM_INFINITY, rlimit{48, 48});
    const std::optional<WindowState> box = AwaitState([](const WindowState& state) {
        return state.labels.count("qt_msgbox_label") != 0 && state.buttons.size() == 1;
    });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->Label("qt_msgbox_label"),
              "TorvanielLauncher could not start: the system lets it open 48 files at once, and it "
              "needs 256.");
    Press(box->buttons.begin()->second);
    EXPECT_EQ(AwaitChildExit(), 1);
    EXPECT_FALSE(fs::exists(Install("Game/Torvaniel")));

    child_ = Spawn(Install(copy), RLIM_INFINITY, rlimit{48, 4096});
    EXPECT_TRUE(AwaitState(ShowsUpToDate)) << "the soft limit is raised to the hard one";
}

TEST_F(EndToEnd, StartedInAnotherFolderItShowsWhereToStartItAndEndsWithZero) {
    // Where a copy lands when the launcher was unpacked somewhere else.
    const std::string folder = "install/Downloads/LAUNCHER_TEMP_EXE_FOLDER1";
    dir_.Write(folder + "/TorvanielLauncher.exe", ReadWhole(LAUNCHER));
    fs::permissions(dir_.Native(folder + "/TorvanielLauncher.exe"), fs::perms::owner_exec,
                    fs::perm_options::add);
    Start(dir_.Native(folder));
    const std::optional<WindowState> box = AwaitState([](const WindowState& state) {
        return state.labels.count("qt_msgbox_label") != 0 && state.buttons.size() == 1;
    });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->Label("qt_msgbox_label"),
              "TorvanielLauncher was not started in a correct directory, it should be started "
              "in: Game/TorvanielLauncher/Release. It was started in:\n" +
                  dir_.Native(folder));
    Press(box->buttons.begin()->second);
    EXPECT_EQ(AwaitChildExit(), 0);
    EXPECT_FALSE(fs::exists(Install("Game")));
}

} // namespace
