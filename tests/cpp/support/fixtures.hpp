#pragma once
// Loads the captured RTPS messages of other DDS implementations (one file per
// datagram) for tests. KALDRIN_FIXTURES_DIR is set by the build.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaldrin::test {

inline std::filesystem::path rtps_fixtures_dir() { return std::filesystem::path(KALDRIN_FIXTURES_DIR) / "rtps"; }

// The octets of one fixture, e.g. read_rtps_fixture("cyclone/12-heartbeat.bin").
inline std::vector<std::uint8_t> read_rtps_fixture(const std::string& relative) {
    const auto path = rtps_fixtures_dir() / relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open fixture " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every .bin fixture as "vendor/file.bin", sorted.
inline std::vector<std::string> list_rtps_fixtures() {
    std::vector<std::string> out;
    for (const auto& vendor : std::filesystem::directory_iterator(rtps_fixtures_dir())) {
        if (!vendor.is_directory()) continue;
        for (const auto& f : std::filesystem::directory_iterator(vendor.path())) {
            if (f.path().extension() == ".bin") {
                out.push_back(vendor.path().filename().string() + "/" + f.path().filename().string());
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kaldrin::test
