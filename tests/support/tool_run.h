// Running prismatte-render, or any command, from a test as a user would: one
// shell command line of quoted words, standard input from /dev/null, its
// output and errors captured; and a scratch directory per test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace prismatte::test {

// What a command did: its exit status (-1 when it did not exit normally)
// and what it wrote to standard output and standard error.
struct Result {
    int code = -1;
    std::string out, err;
};

// One word for a POSIX shell, single-quoted, so nothing in it is expanded.
std::string Quote(const std::string& word);

// The words as one command line of quoted words.
std::string QuoteWords(const std::vector<std::string>& words);

// The words of a command line written for a shell: split at spaces, with
// single quotes keeping a word together.
std::vector<std::string> Words(const std::string& line);

// a followed by b: a command's words put together from pieces.
std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& b);

// A file's bytes; "" when it cannot be read.
std::string Slurp(const std::string& path);

// Runs a command line through the shell with standard input from /dev/null.
// Its output and errors go through files in dir, removed afterwards.
Result RunShell(const std::string& commandLine, const std::string& dir);

// A new directory /tmp/<prefix>-XXXXXX; "" when none could be made.
std::string MakeTempDir(const std::string& prefix);

// Removes dir and all in it, unless the test failed: then it stays for a
// look, and stderr says where.
void RemoveTempDir(const std::string& dir, bool failed);

// A fixture with a directory /tmp/<prefix>-XXXXXX of its own per test, removed
// after it unless the test failed.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override
    {
        dir = MakeTempDir(prefix_);
        ASSERT_FALSE(dir.empty()) << "cannot make a directory for " << prefix_;
    }
    void TearDown() override { RemoveTempDir(dir, HasFailure()); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;

private:
    std::string prefix_;
};

} // namespace prismatte::test
