// Scratch directories and whole files for tests. Directories are made under
// $TMPDIR (each test executable's own sandbox under ctest), else /tmp.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace prismatte::test {

// A new directory <temporary directory>/<prefix>-XXXXXX; throws when none
// can be made, so no test writes elsewhere by mistake.
std::string MakeTempDir(const std::string& prefix);

// Removes dir and all in it, unless the test failed: then it stays for a
// look, and stderr says where.
void RemoveTempDir(const std::string& dir, bool failed);

// A scratch directory removed at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "prismatte-test") : path_(MakeTempDir(prefix)) {}
    ~TempDir() { RemoveTempDir(path_, false); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A fixture with a scratch directory of its own per test, removed after it
// unless the test failed.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override { dir = MakeTempDir(prefix_); }
    void TearDown() override { RemoveTempDir(dir, HasFailure()); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;

private:
    std::string prefix_;
};

// A file's bytes; "" when it cannot be read.
std::string Slurp(const std::string& path);

// The names in dir but "." and "..", in no particular order.
std::vector<std::string> Entries(const std::string& dir);

// Writes bytes as the whole of path; throws when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);

} // namespace prismatte::test
