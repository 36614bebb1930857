// A fixture that points the layer's shared-memory folder at a fresh private
// folder under /dev/shm (sticky and writable by everyone, like /dev/shm
// itself), so that a test sees exactly the files it made, and removes the
// folder afterwards.
#ifndef VL_TESTS_OS_SHM_FOLDER_FIXTURE_H_
#define VL_TESTS_OS_SHM_FOLDER_FIXTURE_H_

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/test_seam.h"

namespace ostest {

inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

inline std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += n + " ";
    return s;
}

#if defined(_WIN32)
// Windows keeps named objects in its own namespace: there is no folder to
// point elsewhere, and nothing is left behind as files.
class ShmFolderTest : public ::testing::Test {
protected:
    const std::string& folder() const { return m_folder; }
    std::vector<std::string> files() const { return {}; }
    void ExpectNoFiles() const {}

private:
    std::string m_folder;
};
#else
class ShmFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/dev/shm/vltest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_folder = tmpl;
        chmod(m_folder.c_str(), 01777);
        os::test::SetShmFolder(m_folder.c_str());
    }
    void TearDown() override {
        os::test::SetShmFolder(nullptr);
        for (const std::string& n : FilesIn(m_folder)) unlink((m_folder + "/" + n).c_str());
        rmdir(m_folder.c_str());
    }
    const std::string& folder() const { return m_folder; }
    std::vector<std::string> files() const { return FilesIn(m_folder); }
    void ExpectNoFiles() const { EXPECT_TRUE(files().empty()) << "left behind: " << Joined(files()); }

private:
    std::string m_folder;
};
#endif

}  // namespace ostest

#endif  // VL_TESTS_OS_SHM_FOLDER_FIXTURE_H_
