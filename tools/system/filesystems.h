// Which filesystem a directory lives on, and whether other machines see it.
#pragma once

#include <string>

namespace prismatte::tool {

// Whether other machines (a farm's nodes) can see a directory. LocalOnly: its
// filesystem lives in this machine's memory (tmpfs, ramfs). Shared: a network
// or cluster filesystem. Unknown: a local disk, which this machine may export
// or not.
enum class Sharing { Shared, LocalOnly, Unknown };
Sharing DirectorySharing(const std::string& dir, std::string& type);

} // namespace prismatte::tool
