/*
 * Pins the table-driven checksums to fixed values, from the 256-entry table up to whole files. One
 * 16-bit table serves both the 16-bit and the 32-bit sums, and both start at 0, so a sum can be
 * carried from one piece of data to the next. The file tests write into a folder of their own and
 * compare FileCrc32 with the in-memory sum of the same bytes.
 */
#include "util/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/paths.h"

namespace {

TEST(Crc, TableEntriesForPolynomial0x55) {
    std::uint16_t table[256];
    util::CrcMakeTable(util::kCrcPolynomial, table);
    EXPECT_EQ(0x0000, table[0]);
    EXPECT_EQ(0x0055, table[1]);
    EXPECT_EQ(0x00AA, table[2]);
    EXPECT_EQ(0x00FF, table[3]);
    // Entry 128 starts as 0x8000: the first shift drops the top bit and brings in 0x0055, and
    // seven more shifts give 0x0055 << 7 = 0x2A80. Entries combine by XOR, as 1 and 2 give 3:
    // 0x0055 ^ 0x00AA = 0x00FF.
    EXPECT_EQ(0x2A80, table[128]);
    EXPECT_EQ(0x3333, table[255]);

    util::CCrc crc;
    EXPECT_EQ(0, std::memcmp(table, crc.Table(), sizeof table));
}

// Expected sums for one text. The crc32 column is not the common CRC-32, which is 0xCBF43926 for
// 123456789, so a library CRC-32 cannot stand in.
struct CrcCase {
    const char* text;
    std::uint16_t crc16;
    std::uint32_t crc32;
};

constexpr CrcCase kVectors[] = {
    {"", 0x0000, 0x00000000},
    {"abc", 0x25C3, 0x1FAA551F},
    {"123456789", 0x5B84, 0x11D4BE31},
};

TEST(Crc, KnownVectors) {
    util::CCrc crc;
    for (const CrcCase& c : kVectors) {
        const std::size_t n = std::strlen(c.text);
        EXPECT_EQ(c.crc16, util::Crc16Once(c.text, n)) << c.text;
        EXPECT_EQ(c.crc16, crc.Crc16(c.text, n)) << c.text;
        EXPECT_EQ(c.crc32, crc.Crc32(c.text, n)) << c.text;
    }
}

TEST(Crc, EachCallStartsAgainAndKeepsItsResult) {
    util::CCrc crc;
    EXPECT_EQ(0, crc.LastCrc16());
    EXPECT_EQ(0u, crc.LastCrc32());
    // Other data goes first, so a value left over in crc would spoil the abc results below.
    crc.Crc16("xyz", 3);
    crc.Crc32("xyz", 3);
    EXPECT_EQ(0x25C3, crc.Crc16("abc", 3));
    EXPECT_EQ(0x1FAA551Fu, crc.Crc32("abc", 3));
    EXPECT_EQ(0x25C3, crc.LastCrc16());
    EXPECT_EQ(0x1FAA551Fu, crc.LastCrc32());
}

TEST(Crc, UpdateInPiecesEqualsOneRun) {
    util::CCrc crc;
    std::vector<unsigned char> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    const std::uint32_t whole32 = crc.Crc32(data.data(), data.size());
    const std::uint16_t whole16 = crc.Crc16(data.data(), data.size());
    // The running sums start at 0, as a whole run does. Steps of 333 split the 1000 bytes into
    // 333, 333, 333 and 1, so the last update covers a single byte.
    std::uint32_t r32 = 0;
    std::uint16_t r16 = 0;
    for (std::size_t at = 0; at < data.size(); at += 333) {
        const std::size_t n = std::min<std::size_t>(333, data.size() - at);
        r32 = util::Crc32Update(crc.Table(), r32, data.data() + at, n);
        r16 = util::Crc16Update(crc.Table(), r16, data.data() + at, n);
    }
    EXPECT_EQ(whole32, r32);
    EXPECT_EQ(whole16, r16);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

class FileCrc32Test : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = support::TempFolder() / support::UniqueName("crc");
        ASSERT_TRUE(fs::create_directory(m_dir));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) {
        const fs::path path = m_dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    fs::path m_dir;
};

// An empty file has the sum 0, while -1 says that there was no file to read, a folder included.
TEST_F(FileCrc32Test, EmptyMissingAndFolder) {
    EXPECT_EQ(0, util::FileCrc32(Write("empty", {}).c_str()));
    EXPECT_EQ(-1, util::FileCrc32(support::Text(m_dir / "missing").c_str()));
    EXPECT_EQ(-1, util::FileCrc32(support::Text(m_dir).c_str()));
    EXPECT_EQ(-1, util::FileCrc32(""));
    EXPECT_EQ(-1, util::FileCrc32(nullptr));
}

TEST_F(FileCrc32Test, ValueCarriesAcrossBlocks) {
    // Two whole 4096-byte blocks and a part of a third.
    std::vector<unsigned char> bytes(4096 * 2 + 123);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string path = Write("big", bytes);
    util::CCrc crc;
    const std::uint32_t whole = crc.Crc32(bytes.data(), bytes.size());
    EXPECT_EQ(0x0B6800D8u, whole);
    EXPECT_EQ(static_cast<std::int32_t>(whole), util::FileCrc32(path.c_str()));

    // The same file named with the other separator throughout: a backslash
    // for every slash, a slash for every backslash (Windows' own form).
    std::string otherForm = path;
    for (char& c : otherForm) {
        if (c == '/' || c == '\\') c = c == '/' ? '\\' : '/';
    }
    // On Linux a backslash is an ordinary name character, so this holds only if the separators are
    // mapped before the file is opened.
    EXPECT_EQ(static_cast<std::int32_t>(whole), util::FileCrc32(otherForm.c_str()));

    const std::vector<unsigned char> abc = {'a', 'b', 'c'};
    EXPECT_EQ(0x1FAA551F, util::FileCrc32(Write("abc", abc).c_str()));
}

}  // namespace
