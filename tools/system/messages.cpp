/*
 * Prints warnings and notes on stderr unless the shared quiet flag is set.
 */
#include "tools/system/messages.h"

#include <atomic>
#include <cstdio>

namespace prismatte::tool {

namespace {

// The flag is atomic, so SetQuiet and readers on render threads do not race.
std::atomic<bool> gQuiet{false};

} // namespace

void SetQuiet(bool quiet) { gQuiet = quiet; }

bool Quiet() { return gQuiet.load(); }

void Warn(const std::string& text)
{
    if (!Quiet())
        std::fprintf(stderr, "prismatte-render: warning: %s\n", text.c_str());
}

void Note(const std::string& text)
{
    if (!Quiet())
        std::fprintf(stderr, "prismatte-render: %s\n", text.c_str());
}

} // namespace prismatte::tool
