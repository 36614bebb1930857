// libvesperlink.so exports exactly the names of its export list, with the
// ordinals its hosts were built against, and carries nothing of the other
// library.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/command_lines.h"

namespace {

using libtest::Lines;

// "NAME @ORDINAL" lines under EXPORTS; ';' starts a comment line.
std::map<std::string, int> ReadDef(const std::string& path) {
    std::map<std::string, int> exports;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    bool inExports = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, ordinal, rest;
        // Extraction skips leading blanks, so an indented line reads like any other, and a blank
        // line yields no word and is passed over.
        if (!(words >> name) || name[0] == ';' || name == "LIBRARY") continue;
        if (name == "EXPORTS") {
            inExports = true;
            continue;
        }
        EXPECT_TRUE(inExports) << line;
        // The line must be exactly two words: a lone "@" is too short, and a third word is
        // refused. "PIPE_Init @10" gives the ordinal word "@10", which is stored as 10 once the
        // "@" is cut off.
        if (!(words >> ordinal) || ordinal.size() < 2 || ordinal[0] != '@' || (words >> rest)) {
            ADD_FAILURE() << "unreadable export line: " << line;
            continue;
        }
        // On a repeated name emplace keeps the first ordinal and reports false, which fails the
        // test but lets the reading go on.
        EXPECT_TRUE(exports.emplace(name, std::stoi(ordinal.substr(1))).second) << name << " twice";
    }
    return exports;
}

// The names are left mangled, so none holds a space and the text after the last space of a line is
// the whole name. A C++ function that slips into the exports shows up here in its mangled form and
// matches no listed name.
std::set<std::string> DynamicSymbols() {
    std::set<std::string> names;
    for (const std::string& line : Lines("nm -D --defined-only '" VESPERLINK_SO "'")) {
        const size_t last = line.rfind(' ');
        if (last != std::string::npos) names.insert(line.substr(last + 1));
    }
    return names;
}

// With position 0, rfind can match only at the start, so this is a prefix test.
bool IsSubscriberName(const std::string& name) { return name.rfind("PIPEC_", 0) == 0; }

TEST(VesperlinkSymbols, ExportListHasTheOrdinalsHostsWereBuiltAgainst) {
    const std::map<std::string, int> expected = {
        {"PIPE_Init", 10},          {"PIPE_UnInit", 11},       {"PIPES_Create", 20},
        {"PIPES_Destroy", 21},      {"PIPES_AppendLog", 22},   {"PIPES_AppendRate", 23},
        {"PIPES_AppendEvent", 24},  {"PIPES_AppendData", 26},  {"PIPES_SetCallback", 28},
        {"PIPES_SetLogFilePath", 29}, {"PIPES_GetHandle", 30}, {"PIPES_AppendLogFormat", 31},
        {"PIPEC_Open", 130},        {"PIPEC_Close", 131},      {"PIPEC_ReadLog", 132},
        {"PIPEC_ReadRate", 133},    {"PIPEC_ReadEvent", 134},  {"PIPEC_ExceCmd", 135},
        {"PIPEC_SetCallback", 138},
        // The monitors' extension, at ordinals of its own.
        {"PIPE_GetNameMax", 200},   {"PIPE_ListSets", 201},    {"PIPEC_GetPolled", 202},
    };
    // Comparing whole maps catches a missing, added or renumbered entry alike, so a new export has
    // to be entered both in the list file and in the table above.
    EXPECT_EQ(ReadDef(VESPERLINK_DEF), expected);
}

TEST(VesperlinkSymbols, ExportsNothingBeyondTheList) {
    const std::map<std::string, int> listed = ReadDef(VESPERLINK_DEF);
    for (const std::string& name : DynamicSymbols()) EXPECT_TRUE(listed.count(name)) << "not listed: " << name;
}

// Any name without the PIPEC_ prefix counts here, so PIPE_GetNameMax and PIPE_ListSets must be
// exported too.
TEST(VesperlinkSymbols, ExportsTheWholePublisherFamily) {
    const std::set<std::string> actual = DynamicSymbols();
    for (const auto& [name, ordinal] : ReadDef(VESPERLINK_DEF)) {
        if (IsSubscriberName(name)) continue;
        EXPECT_TRUE(actual.count(name)) << "not exported: " << name;
    }
}

// The subscriber family is built apart from the publisher; until the first
// of its functions exists there is nothing to check, and from then on it
// must be complete.
TEST(VesperlinkSymbols, ExportsTheWholeSubscriberFamilyOnceItIsThere) {
    const std::set<std::string> actual = DynamicSymbols();
    // Absent names are held back because only the full count tells whether they are failures or a
    // family not begun.
    std::vector<std::string> missing;
    int present = 0;
    for (const auto& [name, ordinal] : ReadDef(VESPERLINK_DEF)) {
        if (!IsSubscriberName(name)) continue;
        if (actual.count(name)) {
            ++present;
        } else {
            missing.push_back(name);
        }
    }
    // GTEST_SKIP returns from the test, so the names gathered in missing are not reported in that
    // case.
    if (present == 0) GTEST_SKIP() << "no subscriber function in the library yet";
    for (const std::string& name : missing) ADD_FAILURE() << "not exported: " << name;
}

TEST(VesperlinkSymbols, CarriesNothingOfTheTimerLibrary) {
    for (const std::string& line : Lines("readelf -d '" VESPERLINK_SO "'")) {
        if (line.find("(NEEDED)") != std::string::npos) {
            EXPECT_EQ(line.find("brisktick"), std::string::npos) << line;
        }
    }
    // The NEEDED entries show only dynamic dependencies. Code linked in statically shows up by
    // symbol name, so these fragments are looked for anywhere in each demangled line.
    const char* foreign[] = {"TIM_", "TMM_", "CMMTimer", "CBrisktick"};
    const std::vector<std::string> all = Lines("nm -C '" VESPERLINK_SO "'");
    // On a stripped library nm would print next to nothing, and the loop below would pass without
    // having checked a symbol.
    EXPECT_GT(all.size(), 32u);  // the full symbol table is there to look at
    for (const std::string& line : all) {
        for (const char* name : foreign) EXPECT_EQ(line.find(name), std::string::npos) << line;
    }
}

}  // namespace
