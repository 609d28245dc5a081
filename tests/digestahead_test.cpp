#include "filelist/digestahead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/tempdir.h"
#include "support/testdata.h"

namespace {

void ExpectSame(const FileDigestResult& got, const FileDigestResult& expected) {
    EXPECT_EQ(got.opened, expected.opened);
    EXPECT_EQ(got.size, expected.size);
    EXPECT_EQ(got.digest, expected.digest);
}

} // namespace

TEST(DigestAhead, GivesWhatDigestFileGivesInListOrder) {
    TempDir dir;
    std::mt19937 random(5);
    std::vector<std::string> paths;
    // More files than the workers may run ahead, of mixed sizes, with the
    // cases a pass meets: missing, empty, a folder.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "f" + std::to_string(i);
        switch (i % 10) {
        case 3:
            break; // missing
        case 5:
            dir.Write(name, "");
            break;
        case 7:
            dir.MakeDir(name);
            break;
        default:
            dir.Write(name, RandomBytes(random, random() % (i % 50 == 0 ? 3000000 : 20000)));
        }
        paths.push_back(dir.Path(name));
    }
    DigestAhead ahead(paths.size(), [&paths](std::size_t i) { return paths[i]; });
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        ExpectSame(ahead.Take(i), DigestFile(paths[i]));
    }
    // Past the end, or out of order: nothing, and no wait.
    ExpectSame(ahead.Take(paths.size()), FileDigestResult{});
}

TEST(DigestAhead, StopsSoonWhenThePassEndsEarly) {
    TempDir dir;
    const std::string big(4 * 1024 * 1024, 'b');
    dir.Write("big", big);
    const std::string path = dir.Path("big");
    {
        // The same 4 MiB file ten thousand times over: reading all of it
        // would take far longer than a stop may.
        DigestAhead ahead(10000, [&path](std::size_t) { return path; });
        ExpectSame(ahead.Take(0), DigestFile(path));
        ExpectSame(ahead.Take(5), FileDigestResult{}); // out of order
        ExpectSame(ahead.Take(1), DigestFile(path));
    }
    // A stop that waited for all ten thousand would take minutes and run
    // into the test's time-out; no duration is asserted here.
}

TEST(DigestAhead, NoFilesNoWorkers) {
    DigestAhead ahead(0, [](std::size_t) { return std::string(); });
    ExpectSame(ahead.Take(0), FileDigestResult{});
    EXPECT_GE(DigestAhead::WorkersFor(1000), 1u);
    EXPECT_LE(DigestAhead::WorkersFor(1000), 4u);
    EXPECT_EQ(DigestAhead::WorkersFor(1), 1u);
}
