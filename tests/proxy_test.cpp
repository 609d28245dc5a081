// The launcher behind a proxy: Debian's squid, the only one that can reach
// the update server, which it alone knows by name. The proxy is set the way
// each system sets it: http_proxy and https_proxy on Linux, the user's
// Internet settings in the registry on Windows.
#include <gtest/gtest.h>

#include <QSslConfiguration>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <fstream>
#include <thread>

#include "process/playersettings.h"
#include "support/runfixture.h"

namespace {

// Resolved by the proxy alone; the tests' server certificate names it.
const char* const kProxiedHost = "updates.torvaniel.test";

std::string Pki(const std::string& name) {
    return std::string(TEST_PKI) + "/" + name;
}

#ifdef _WIN32
const wchar_t* const kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The user's Internet settings as the system's own dialog writes them: the
// proxy in the connection settings' record, loopback and plain names
// bypassed.
void SetSystemProxy(const std::string& server) {
    const std::string bypass = "<local>";
    std::string record(12, '\0');
    record[0] = 0x46; // the record's version
    record[8] = 0x03; // direct, and a proxy
    const auto appendText = [&record](const std::string& text) {
        const auto length = static_cast<std::uint32_t>(text.size());
        record.append(reinterpret_cast<const char*>(&length), 4);
        record += text;
    };
    appendText(server);
    appendText(bypass);
    appendText(""); // no script
    record.append(32, '\0');
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              (std::wstring(kInternetSettings) + L"\\Connections").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(record.data()), static_cast<DWORD>(record.size()));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD enable = 1;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                   sizeof enable);
    const std::wstring wideServer(server.begin(), server.end());
    const std::wstring wideBypass(bypass.begin(), bypass.end());
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(wideServer.c_str()),
                   static_cast<DWORD>((wideServer.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(wideBypass.c_str()),
                   static_cast<DWORD>((wideBypass.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void ClearSystemProxy() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      (std::wstring(kInternetSettings) + L"\\Connections").c_str(), 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"DefaultConnectionSettings");
        RegCloseKey(key);
    }
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
        RegDeleteValueW(key, L"ProxyEnable");
        RegDeleteValueW(key, L"ProxyServer");
        RegDeleteValueW(key, L"ProxyOverride");
        RegCloseKey(key);
    }
}

// The helper is a Linux script: Wine starts Linux programs as they are.
std::string ShellCommand(const std::string& arguments) {
    return "start /wait /unix /bin/bash " SQUID_HELPER " " + arguments;
}
const std::string kState = SQUID_STATE;
const std::string kStateHere = "Z:" SQUID_STATE;
#else
void SetSystemProxy(const std::string& server) {
    setenv("http_proxy", ("http://" + server).c_str(), 1);
    setenv("https_proxy", ("http://" + server).c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
}

void ClearSystemProxy() {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("no_proxy");
}

std::string ShellCommand(const std::string& arguments) {
    return "bash " SQUID_HELPER " " + arguments;
}
const std::string kState = SQUID_STATE;
const std::string kStateHere = SQUID_STATE;
#endif

enum class Scheme { Http, Https };

void PrintTo(Scheme scheme, std::ostream* out) {
    *out << (scheme == Scheme::Http ? "http" : "https");
}

} // namespace

class ProxyTest : public RunTest {
public:
    void SetUp() override {
        ClearSystemProxy();
        RunTest::SetUp();
        // The player's default: the system's proxy.
        std::string failure;
        ASSERT_TRUE(SavePlayerSettings(PlayerSettings(), failure)) << failure;
        savedTls_ = QSslConfiguration::defaultConfiguration();
        // The patch notes' connection is not the transfers': none here.
        patchNotesUrl = "http://127.0.0.1:1/launcher.php";
        port_ = HttpServer::FreePort();
        loginPort_ = HttpServer::FreePort();
        std::remove((kStateHere + "/ready").c_str());
        RunCommand(ShellCommand("start " + kState + " " + std::to_string(port_) + " " +
                                std::to_string(loginPort_) + " " + kProxiedHost));
        ASSERT_TRUE(
            QTest::qWaitFor([] { return std::ifstream(kStateHere + "/ready").good(); }, 20000))
            << ReadWhole(kStateHere + "/out.txt") << ReadWhole(kStateHere + "/cache.log");
    }
    void TearDown() override {
        RunCommand(ShellCommand("stop " + kState));
        ClearSystemProxy();
        QSslConfiguration::setDefaultConfiguration(savedTls_);
        trustedCaPem.clear();
        RunTest::TearDown();
    }

    // The release, on the loopback server under the name that only the
    // proxy resolves.
    void PublishBehindTheProxy(Scheme scheme, const char* certificate = "server") {
        if (scheme == Scheme::Https) {
            server_.UseTls(Pki(std::string(certificate) + ".pem"),
                           Pki(std::string(certificate) + ".key"));
            trustedCaPem = ReadWhole(Pki("ca.pem"));
        }
        const std::string origin = server_.Origin();
        const std::string port = origin.substr(origin.rfind(':') + 1);
        SetBaseUrl((scheme == Scheme::Https ? "https://" : "http://") + std::string(kProxiedHost) +
                   ":" + port + "/LatestVersion/");
        for (int i = 0; i < 20; ++i) {
            Publish("Game\\Data\\f" + std::to_string(i) + ".dat",
                    QByteArray(1000 + i, static_cast<char>('a' + i)), false);
        }
    }
    std::string ProxyServer(bool login = false) const {
        return "127.0.0.1:" + std::to_string(login ? loginPort_ : port_);
    }
    std::string AccessLog() const { return ReadWhole(kStateHere + "/access.log"); }
    // Whether the proxy logged a request that names the host: a tunnel is
    // logged when it closes, so the window closes first.
    bool ProxyLogged(const std::string& asked) {
        CloseWindow();
        return QTest::qWaitFor(
            [&] { return AccessLog().find(asked + kProxiedHost) != std::string::npos; }, 5000);
    }
    void ChooseInSettings(PlayerSettings::Proxy proxy, int port = 0) {
        PlayerSettings settings;
        settings.proxy = proxy;
        if (proxy == PlayerSettings::Proxy::Manual) {
            settings.proxyHost = "127.0.0.1";
            settings.proxyPort = port;
        }
        std::string failure;
        ASSERT_TRUE(SavePlayerSettings(settings, failure)) << failure;
    }
    void ExpectUpToDate() {
        ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        EXPECT_EQ(ReadInstalled("Game\\Data\\f19.dat"), std::string(1019, 'a' + 19));
    }

    int port_ = 0;
    int loginPort_ = 0;

private:
    QSslConfiguration savedTls_;
};

class SchemeTest : public ProxyTest, public ::testing::WithParamInterface<Scheme> {};

// Through the system's proxy the release comes from a server that nothing
// else can reach, over HTTP as over a tunnel for HTTPS, whose server is
// checked as without a proxy.
TEST_P(SchemeTest, TheSystemsProxyBringsTheRelease) {
    PublishBehindTheProxy(GetParam());
    SetSystemProxy(ProxyServer());
    RunToEnd();
    ExpectUpToDate();
    EXPECT_TRUE(ProxyLogged(GetParam() == Scheme::Http ? "GET http://" : "CONNECT "))
        << AccessLog();
}

// A tunnel to a server whose certificate the launcher does not trust is
// refused as it is without a proxy.
TEST_F(ProxyTest, ThroughAProxyAServerOfAnotherCaIsNotTrusted) {
    PublishBehindTheProxy(Scheme::Https, "other-ca-server");
    SetSystemProxy(ProxyServer());
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    const std::vector<std::string> expected = {
        "Downloading file: List.txt", "SslHandshakeFailedError", "Failed to connect to the server"};
    EXPECT_EQ(LoggedFrom("Downloading file: List.txt"), expected);
    EXPECT_TRUE(ProxyLogged("CONNECT ")) << AccessLog();
}

// The player's choice holds over the system's: no proxy cannot reach the
// server, one named by hand can.
TEST_F(ProxyTest, NoProxyOrOneNamedByHandAsThePlayerChose) {
    PublishBehindTheProxy(Scheme::Http);
    SetSystemProxy(ProxyServer());
    ChooseInSettings(PlayerSettings::Proxy::None);
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to connect to server");
    EXPECT_EQ(AccessLog().find(kProxiedHost), std::string::npos) << AccessLog();

    ClearSystemProxy();
    ChooseInSettings(PlayerSettings::Proxy::Manual, port_);
    StartAgain();
    RunToEnd();
    ExpectUpToDate();
    EXPECT_TRUE(ProxyLogged("GET http://")) << AccessLog();
}

// A proxy that asks for a login is said to be one, never the server's
// fault, and the launcher gives no login it was not given.
TEST_P(SchemeTest, AProxyThatAsksForALoginIsSaidToBeOne) {
    PublishBehindTheProxy(GetParam());
    SetSystemProxy(ProxyServer(true));
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "The proxy asks for a login");
    const std::vector<std::string> lines = LoggedFrom("Downloading file: List.txt");
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1].rfind("The proxy asks for a login (HTTP 407)", 0), 0u) << lines[1];
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt"), 0);
    EXPECT_NE(AccessLog().find("TCP_DENIED/407"), std::string::npos) << AccessLog();
    ExpectEveryTextFits();
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeTest, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const auto& info) {
                             return std::string(info.param == Scheme::Http ? "Http" : "Https");
                         });
