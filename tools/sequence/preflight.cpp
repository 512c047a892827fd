/*
 * Checks made before a render starts, so a run fails early instead of midway. OutputFiles lists
 * the paths a render would create and CheckNoneExists refuses them all at once for --no-clobber;
 * CheckEveryInput reads every input and map frame, or decodes every requested movie frame, and
 * reports every problem found rather than the first.
 */
#include "tools/sequence/preflight.h"

#include <set>

#include <sys/stat.h>

#include "tools/io/movie_reader.h"

namespace prismatte::tool {
namespace {

constexpr size_t kNamedAtMost = 5;

std::string Kind(const Image& h)
{
    const char* type = h.sampleType == SampleType::UInt8    ? "8-bit"
                       : h.sampleType == SampleType::UInt16 ? "16-bit"
                       : h.sampleType == SampleType::Half   ? "half float"
                                                            : "float";
    return std::to_string(h.width) + "x" + std::to_string(h.height) + " " + type + (h.hasAlpha ? " RGBA" : " RGB");
}

} // namespace

std::vector<std::string> OutputFiles(const RenderFiles& o, const FramePattern& out, const std::vector<long>& frames)
{
    std::vector<std::string> paths;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) {
        // Empty names and repeats are dropped, so a plain output name used for every frame is
        // listed once.
        if (!p.empty() && seen.insert(p).second)
            paths.push_back(p);
    };
    // With skipExisting, existing frames are kept rather than overwritten, so only the overlay and
    // settings files are listed.
    if (!o.skipExisting)
        for (long f : frames)
            add(FrameName(out, o.output, f));
    add(o.overlay);
    add(o.saveSettings);
    return paths;
}

bool CheckNoneExists(const std::vector<std::string>& paths, std::string& error)
{
    std::vector<std::string> there;
    for (const std::string& p : paths) {
        struct stat st {};
        // lstat counts a symlink as existing even when its target is missing.
        if (lstat(p.c_str(), &st) == 0)
            there.push_back(p);
    }
    if (there.empty())
        return true;
    error = "--no-clobber: '" + there[0] + "'";
    for (size_t i = 1; i < there.size() && i < kNamedAtMost; ++i)
        error += ", '" + there[i] + "'";
    // With seven files existing, five are named followed by "and 2 more".
    if (there.size() > kNamedAtMost)
        error += " and " + std::to_string(there.size() - kNamedAtMost) + " more";
    error += there.size() == 1 ? " exists; nothing was written" : " exist; nothing was written";
    return false;
}

bool CheckEveryInput(const RenderFiles& o, const FramePattern& in, const FramePattern& map,
                     const std::vector<long>& frames, bool inputMovie, bool mapMovie, std::string& error)
{
    std::vector<std::string> problems;
    Image first;
    std::string firstName;
    std::set<std::string> seen;
    auto check = [&](const std::string& name, bool isInput) {
        // Each name is read once, so a plain input name shared by every frame is checked a single
        // time.
        if (!seen.insert(name).second)
            return;
        Image header;
        std::string why;
        if (!ReadImageHeader(name, header, why)) {
            problems.push_back(why);
            return;
        }
        // Map frames need only a readable header; only input frames must match the first input
        // frame's size, sample type and alpha.
        if (!isInput)
            return;
        if (firstName.empty()) {
            first = header;
            firstName = name;
        } else if (header.width != first.width || header.height != first.height ||
                   header.sampleType != first.sampleType || header.hasAlpha != first.hasAlpha) {
            problems.push_back("'" + name + "' is " + Kind(header) + ", unlike the first frame '" + firstName +
                               "' (" + Kind(first) + ")");
        }
    };
    // A movie is judged by decoding what the render decodes, not by its
    // header: a stream can state frames it cannot deliver.
    auto decode = [&](const std::string& name) {
        MovieReader reader(name);
        Image frame;
        std::string why;
        for (long f : frames)
            if (!reader.Read(static_cast<int>(f - 1), frame, why)) {
                problems.push_back(why);
                return;
            }
    };
    if (inputMovie)
        decode(o.input);
    if (mapMovie)
        decode(o.map);
    for (long f : frames) {
        // With --sample there is no input file to read, and a movie was already decoded above.
        if (!o.sample && !inputMovie)
            check(FrameName(in, o.input, f), true);
        if (!o.map.empty() && !mapMovie)
            check(FrameName(map, o.map, f), false);
    }
    if (problems.empty())
        return true;
    error.clear();
    // Problems are joined one per line.
    for (const std::string& p : problems)
        error += (error.empty() ? "" : "\n") + p;
    return false;
}

} // namespace prismatte::tool
