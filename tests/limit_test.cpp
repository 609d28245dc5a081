#include <gtest/gtest.h>

#include <QSettings>

#include <cstdint>
#include <limits>

#include "process/playersettings.h"
#include "support/tempdir.h"
#include "update/tokenbucket.h"

namespace {

constexpr std::int64_t kMs = 1000000; // ns
constexpr std::int64_t kMiB = 1048576;

} // namespace

// Each step asks for bytes at a time and gets what the budget holds: it
// fills at the rate, holds a tenth of a second of it (16 KiB at least), pays
// for what was read beyond it, and takes a new rate from the moment it is
// set.
TEST(TokenBucket, GrantsWhatTheLimitHasFilledAndNoMore) {
    struct Step {
        std::int64_t atMs;
        enum { Take, Owe, Rate } what;
        std::int64_t bytes; // asked, owed, or the new rate
        std::int64_t granted;
        std::int64_t waitMs; // until a byte may be taken, after the step
    };
    const struct {
        const char* name;
        std::int64_t rate;
        std::vector<Step> steps;
    } cases[] = {
        {"no limit grants all", 0, {{0, Step::Take, 5 * kMiB, 5 * kMiB, 0}}},
        {"starts empty, fills at the rate",
         kMiB,
         {{0, Step::Take, 1000, 0, 1},
          {50, Step::Take, kMiB, kMiB / 20, 1},
          {100, Step::Take, 1000, 1000, 0}}},
        {"holds a tenth of a second, not what a long pause would give",
         10 * kMiB,
         {{5000, Step::Take, 100 * kMiB, kMiB, 1}}},
        {"a low limit still holds 16 KiB", 1000, {{60000, Step::Take, kMiB, 16384, 1}}},
        {"a debt is paid before the next grant",
         kMiB,
         {{100, Step::Take, kMiB / 10, kMiB / 10, 1},
          {100, Step::Owe, kMiB / 2, 0, 501},
          {400, Step::Take, kMiB, 0, 201},
          {700, Step::Take, kMiB, kMiB / 10, 1}}},
        {"a lower limit cuts what was held",
         10 * kMiB,
         {{100, Step::Rate, kMiB, 0, 0}, {100, Step::Take, 10 * kMiB, kMiB / 10, 1}}},
        {"lifted, it grants all; set again, it starts empty",
         kMiB,
         {{100, Step::Rate, 0, 0, 0},
          {100, Step::Take, 7 * kMiB, 7 * kMiB, 0},
          {200, Step::Rate, kMiB, 0, 1},
          {200, Step::Take, 1, 0, 1}}},
    };
    for (const auto& c : cases) {
        TokenBucket bucket;
        bucket.SetRate(c.rate, 0);
        int index = 0;
        for (const Step& step : c.steps) {
            const std::int64_t now = step.atMs * kMs;
            std::int64_t granted = 0;
            switch (step.what) {
            case Step::Take:
                granted = bucket.Take(step.bytes, now);
                break;
            case Step::Owe:
                bucket.Owe(step.bytes, now);
                break;
            case Step::Rate:
                bucket.SetRate(step.bytes, now);
                break;
            }
            EXPECT_EQ(granted, step.granted) << c.name << ", step " << index;
            // Waits are whole ms rounded up: a byte at 1 MiB/s is 1 µs.
            EXPECT_EQ((bucket.WaitNs(now) + kMs - 1) / kMs, step.waitMs)
                << c.name << ", step " << index;
            ++index;
        }
    }
}

// Over a long run, with readers that ask now and then for more than there
// is, the bytes granted follow the limit.
TEST(TokenBucket, OverTenSecondsGrantsTheLimit) {
    for (const std::int64_t rate : {kMiB, 5 * kMiB, 20 * kMiB}) {
        TokenBucket bucket;
        bucket.SetRate(rate, 0);
        std::int64_t granted = 0;
        for (std::int64_t now = 0; now <= 10000 * kMs; now += 50 * kMs) {
            for (int reader = 0; reader < 15; ++reader) {
                granted += bucket.Take(256 * 1024, now);
            }
        }
        EXPECT_NEAR(static_cast<double>(granted), 10.0 * static_cast<double>(rate),
                    0.01 * 10.0 * static_cast<double>(rate))
            << rate;
    }
}

class PlayerSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QString::fromStdString(dir_.Native()));
    }
    // Each in a folder of its own: the toolkit keeps what it read of a file
    // until the file's size or time changes, and two cases may share both.
    void WriteStored(const std::string& text) {
        const std::string folder = "case" + std::to_string(++cases_);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QString::fromStdString(dir_.Native(folder)));
        dir_.Write(folder + "/Torvaniel/Launcher.ini", text);
    }
    int cases_ = 0;
    TempDir dir_;
};

TEST_F(PlayerSettingsTest, WhatIsSavedIsWhatTheNextStartReads) {
    EXPECT_EQ(LoadPlayerSettings(), PlayerSettings{}); // nothing stored: no limit, the system's
    PlayerSettings chosen;
    chosen.speedLimitMegabytes = 2.5;
    chosen.proxy = PlayerSettings::Proxy::Manual;
    chosen.proxyHost = "proxy.example.org";
    chosen.proxyPort = 3128;
    std::string failure;
    ASSERT_TRUE(SavePlayerSettings(chosen, failure)) << failure;
    EXPECT_EQ(LoadPlayerSettings(), chosen);
    EXPECT_EQ(chosen.SpeedLimitBytes(), 2621440);
    EXPECT_NE(PlayerSettingsPath().find("Launcher.ini"), std::string::npos);

    chosen.proxy = PlayerSettings::Proxy::None;
    ASSERT_TRUE(SavePlayerSettings(chosen, failure)) << failure;
    const PlayerSettings read = LoadPlayerSettings();
    EXPECT_EQ(read.proxy, PlayerSettings::Proxy::None);
    EXPECT_EQ(read.proxyHost, ""); // a host named before goes with its choice
    EXPECT_EQ(dir_.Read("Torvaniel/Launcher.ini").find("proxy.example.org"), std::string::npos);
}

// A value that is missing, or that no dialog could have written, reads as
// its default.
TEST_F(PlayerSettingsTest, AValueThatIsNotValidReadsAsItsDefault) {
    const struct {
        const char* stored;
        double limit;
        PlayerSettings::Proxy proxy;
    } cases[] = {
        {"[download]\nspeedLimitMBps=-3\n", 0, PlayerSettings::Proxy::System},
        {"[download]\nspeedLimitMBps=fast\n", 0, PlayerSettings::Proxy::System},
        {"[download]\nspeedLimitMBps=nan\n", 0, PlayerSettings::Proxy::System},
        {"[download]\nspeedLimitMBps=1e9\n", 0, PlayerSettings::Proxy::System},
        {"[download]\nspeedLimitMBps=0.5\n", 0.5, PlayerSettings::Proxy::System},
        {"[proxy]\nmode=sideways\n", 0, PlayerSettings::Proxy::System},
        {"[proxy]\nmode=manual\nhost=\nport=3128\n", 0, PlayerSettings::Proxy::System},
        {"[proxy]\nmode=manual\nhost=p\nport=70000\n", 0, PlayerSettings::Proxy::System},
        {"[proxy]\nmode=manual\nhost=p\nport=3128\n", 0, PlayerSettings::Proxy::Manual},
        {"[proxy]\nmode=none\n", 0, PlayerSettings::Proxy::None},
    };
    for (const auto& c : cases) {
        WriteStored(c.stored);
        const PlayerSettings read = LoadPlayerSettings();
        EXPECT_EQ(read.speedLimitMegabytes, c.limit) << c.stored;
        EXPECT_EQ(read.proxy, c.proxy) << c.stored;
    }
}
