#pragma once
// What tests check of downloaded files: their exact bytes (a mismatch reported by size
// and first difference, never dumped) and the names in a folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

inline std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `file` holds exactly `bytes`.
inline ::testing::AssertionResult holds(const std::filesystem::path& file,
                                        const std::string& bytes) {
    const std::string actual = fileBytes(file);
    if (actual == bytes)
        return ::testing::AssertionSuccess();
    std::size_t same = 0;
    while (same < actual.size() && same < bytes.size() && actual[same] == bytes[same])
        ++same;
    return ::testing::AssertionFailure()
           << file << " holds " << actual.size() << " bytes, " << bytes.size()
           << " expected, the first " << same << " alike";
}

inline std::set<std::string> namesIn(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}
