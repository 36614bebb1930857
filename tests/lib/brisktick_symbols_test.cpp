// libbrisktick.so exports exactly the names of its export list, and carries
// nothing of the other library.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/lib/command_lines.h"

namespace {

using libtest::Lines;

struct Export {
    std::string name;
    int ordinal;
};

// One "NAME @ORDINAL" or "\"demangled C++ name\" @ORDINAL" line; false
// when the line has neither shape.
bool ParseExport(const std::string& line, Export* out) {
    size_t at = line.find_first_not_of(" \t");
    size_t end;
    if (line[at] == '"') {
        end = line.find('"', at + 1);
        if (end == std::string::npos) return false;
        out->name = line.substr(at + 1, end - at - 1);
        ++end;
    } else {
        end = line.find_first_of(" \t", at);
        if (end == std::string::npos) return false;
        out->name = line.substr(at, end - at);
        for (char c : out->name)
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    at = line.find_first_not_of(" \t", end);
    if (at == std::string::npos || line[at] != '@') return false;
    const std::string digits = line.substr(at + 1, line.find_last_not_of(" \t") - at);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    out->ordinal = std::stoi(digits);
    return !out->name.empty();
}

std::vector<Export> ReadDef(const std::string& path) {
    std::vector<Export> exports;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    bool inExports = false;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') continue;
        // Microsoft decorated names: the Windows DLL's classes alone.
        if (line[first] == '?') continue;
        if (line.rfind("LIBRARY", 0) == 0) continue;
        if (line.rfind("EXPORTS", 0) == 0) {
            inExports = true;
            continue;
        }
        EXPECT_TRUE(inExports) << line;
        Export e;
        if (ParseExport(line, &e)) {
            exports.push_back(e);
        } else {
            ADD_FAILURE() << "unreadable export line: " << line;
        }
    }
    return exports;
}

// Demangled names of the defined dynamic symbols.
std::set<std::string> DynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    for (const std::string& line : Lines("nm -D --defined-only -C '" + library + "'")) {
        // "<address> <type> <name>", the name possibly with spaces.
        const size_t first = line.find(' ');
        if (first == std::string::npos || line.size() < first + 3) continue;
        names.insert(line.substr(first + 3));
    }
    return names;
}

TEST(BrisktickSymbols, ExportListHasUniqueNamesAndOrdinals) {
    const std::vector<Export> exports = ReadDef(BRISKTICK_DEF);
    std::map<int, std::string> byOrdinal;
    std::set<std::string> names;
    for (const Export& e : exports) {
        EXPECT_TRUE(byOrdinal.emplace(e.ordinal, e.name).second) << "ordinal " << e.ordinal << " twice";
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
    }
    EXPECT_FALSE(exports.empty());
}

TEST(BrisktickSymbols, ExportsExactlyTheExportList) {
    std::set<std::string> expected;
    for (const Export& e : ReadDef(BRISKTICK_DEF)) expected.insert(e.name);
    const std::set<std::string> actual = DynamicSymbols(BRISKTICK_SO);
    for (const std::string& name : expected) EXPECT_TRUE(actual.count(name)) << "not exported: " << name;
    for (const std::string& name : actual) EXPECT_TRUE(expected.count(name)) << "exported but not listed: " << name;
}

TEST(BrisktickSymbols, NeedsNothingOfVesperlink) {
    for (const std::string& line : Lines("readelf -d '" BRISKTICK_SO "'")) {
        if (line.find("(NEEDED)") != std::string::npos) {
            EXPECT_EQ(line.find("vesperlink"), std::string::npos) << line;
        }
    }
    // Nor any code of the channel and pipe folders, exported or not.
    const char* foreign[] = {"CShmChannel", "CRingBuffer", "CPipeServer", "CPipeClient", "CDuplexChannel",
                             "PIPES_",      "PIPEC_",      "PIPE_Init"};
    const std::vector<std::string> all = Lines("nm -C '" BRISKTICK_SO "'");
    EXPECT_GT(all.size(), 32u);  // the full symbol table is there to look at
    for (const std::string& line : all) {
        for (const char* name : foreign) EXPECT_EQ(line.find(name), std::string::npos) << line;
    }
}

// The library shows no message boxes: its engine lock is set up directly and
// taken through CAutoLock, so the box routine is not even linked in.
TEST(BrisktickSymbols, LinksNoMessageBox) {
    const std::vector<std::string> all = Lines("nm -C '" BRISKTICK_SO "'");
    EXPECT_GT(all.size(), 32u);
    for (const std::string& line : all) {
        EXPECT_EQ(line.find("MessageBox"), std::string::npos) << line;
        EXPECT_EQ(line.find("CCritSec::Init()"), std::string::npos) << line;
    }
}

}  // namespace
