// Makes the benchmarks' data, the same bytes for the same seed:
//   bench-data file PATH BYTES SEED
//   bench-data tree COUNT MIN_BYTES MAX_BYTES SEED ROOT
// A tree spreads COUNT files over nested folders below ROOT/Game/Data, 100
// to a folder; the sizes lie between MIN and MAX, skewed towards the small
// end as a game's data is (MIN + (MAX - MIN) * u^2.2 for a uniform u: 1 KiB
// to 256 KiB gives about 80 KiB a file).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

bool WriteRandom(const std::string& path, std::uint64_t bytes, std::mt19937_64& random) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    while (bytes > 0) {
        for (std::uint64_t& word : block) {
            word = random();
        }
        const std::size_t now = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t)));
        if (std::fwrite(block.data(), 1, now, file) != now) {
            std::perror(path.c_str());
            std::fclose(file);
            return false;
        }
        bytes -= now;
    }
    return std::fclose(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "file" && argc == 5) {
        std::mt19937_64 random(std::strtoull(argv[4], nullptr, 10));
        std::filesystem::create_directories(std::filesystem::path(argv[2]).parent_path());
        return WriteRandom(argv[2], std::strtoull(argv[3], nullptr, 10), random) ? 0 : 1;
    }
    if (mode == "tree" && argc == 7) {
        const long count = std::atol(argv[2]);
        const double low = std::atof(argv[3]);
        const double high = std::atof(argv[4]);
        std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
        const std::string root = argv[6];
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (long i = 0; i < count; ++i) {
            const long folder = i / 100;
            const std::string dir =
                root + "/Game/Data/" + std::to_string(folder % 10) + "/" + std::to_string(folder);
            std::filesystem::create_directories(dir);
            const auto bytes = static_cast<std::uint64_t>(
                std::llround(low + (high - low) * std::pow(uniform(random), 2.2)));
            if (!WriteRandom(dir + "/file" + std::to_string(i) + ".dat", bytes, random)) {
                return 1;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "usage: bench-data file PATH BYTES SEED | tree COUNT MIN MAX SEED ROOT\n");
    return 2;
}
