// Running prismatte-render, or any command, from a test as a user would: one
// shell command line of quoted words, standard input from /dev/null, its
// output and errors captured.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"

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

// Runs a command line through the shell with standard input from /dev/null.
// Its output and errors go through files in dir, removed afterwards.
Result RunShell(const std::string& commandLine, const std::string& dir);

} // namespace prismatte::test
