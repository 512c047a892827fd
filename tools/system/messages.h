// What the tool says besides its results: warnings and notes on stderr, and
// the quiet switch that silences them. Safe to call from several threads.
#pragma once

#include <string>

namespace prismatte::tool {

// -q: only errors are printed; warnings, notes, progress and summaries not.
void SetQuiet(bool quiet);
bool Quiet();

// "prismatte-render: warning: TEXT" on stderr, unless quiet.
void Warn(const std::string& text);
// "prismatte-render: TEXT" on stderr, unless quiet.
void Note(const std::string& text);

} // namespace prismatte::tool
