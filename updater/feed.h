// The updater's feed check, for the updater itself and its tests.
#pragma once

#include <string>

namespace updater {

// Reads the feed; true when it held a usable version, which is then stored
// (with its package, hash and the time of the check) and saved.
bool Fetch();

// The text between the quotes of member `key`'s string value, verbatim; the
// first textual occurrence of the quoted key wins. "" when absent.
std::string JsonString(const std::string& json, const std::string& key);

} // namespace updater
