/*
 * Builds shell command lines from words with POSIX single quoting, splits such lines back into
 * words, and runs them with std::system, capturing their streams through files.
 */
#include "support/tool_run.h"

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace prismatte::test {

std::string Quote(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string QuoteWords(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + Quote(w);
    return line;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        // Quotes toggle quoting and are dropped; a backslash is kept as an ordinary character, and
        // a pair of quotes alone still makes an empty word because inWord is set.
        if (c == '\'') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Result RunShell(const std::string& commandLine, const std::string& dir)
{
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    const std::string cmd = commandLine + " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
    Result r;
    const int status = std::system(cmd.c_str());
    // A command ended by a signal reports -1; the streams are read only after it finishes, then
    // their files are removed.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

} // namespace prismatte::test
