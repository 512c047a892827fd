/*
 * Turns frame-number patterns into a prefix, field width, fill and suffix, and frame lists into
 * sorted unique numbers, then writes names and lists back out. FrameRuns groups a sorted list into
 * stepped runs, and both FormatFrameList and DescribeFrameFiles print those runs. Digits is the
 * one place a number becomes field text, shared by FrameName and DescribeFrameFiles, so a message
 * names files exactly as they are written.
 */
#include "tools/sequence/frames.h"

#include "tools/system/numbers.h"

#include <algorithm>
#include <cstdlib>

namespace prismatte::tool {

namespace {

std::string BadPattern(const std::string& text, const std::string& why)
{
    return "bad frame pattern '" + text + "': " + why;
}

} // namespace

// literal collects the text since the last field; at the field it becomes the prefix, and what is
// left at the end becomes the suffix only when a field was found.
bool ParsePattern(const std::string& text, FramePattern& pattern, std::string& error)
{
    pattern = FramePattern{};
    std::string literal;
    bool found = false;
    // A second field of any kind fails, so "a.#.%d" is rejected as well as "a.#.#".
    auto field = [&](int width) {
        if (found) {
            error = BadPattern(text, "more than one frame number field");
            return false;
        }
        found = true;
        pattern.width = width;
        pattern.prefix = literal;
        literal.clear();
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '#' || text[i] == '@') {
            size_t j = i;
            while (j < text.size() && text[j] == text[i])
                ++j;
            const int run = static_cast<int>(j - i);
            if (run > 20) {
                error = BadPattern(text, "a frame number field has at most 20 digits");
                return false;
            }
            // A lone '#' means four digits, while "##" means two and "@" means one; "in.####.exr"
            // gives prefix "in.", width 4 and suffix ".exr".
            if (!field(text[i] == '#' && run == 1 ? 4 : run))
                return false;
            // Set to the run's last character so the loop's ++i lands just past it.
            i = j - 1;
            continue;
        }
        if (text[i] != '%') {
            literal += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        // %d, %0Nd or %Nd
        size_t j = i + 1;
        bool zero = j < text.size() && text[j] == '0';
        if (zero)
            ++j;
        size_t digits = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        // At most two width digits and a closing 'd', so "%123d", "%x" and a trailing "%" all
        // fail.
        if (j >= text.size() || text[j] != 'd' || j - digits > 2) {
            error = BadPattern(text, "use one field like %d, %04d, # or @@@@ (%% for a percent sign)");
            return false;
        }
        // "%d" gives width 0 (no padding), "%04d" width 4 padded with zeros, and "%4d" width 4
        // padded with spaces.
        if (!field(j > digits ? std::atoi(text.substr(digits, j - digits).c_str()) : 0))
            return false;
        if (!zero)
            pattern.fill = ' ';
        // Leaves i on the 'd' so the loop's ++i moves past it.
        i = j;
    }
    if (found) {
        pattern.isPattern = true;
        pattern.suffix = literal;
    }
    return true;
}

namespace {

// The field alone, as printf's %0Nd or %Nd writes it: the sign counts in
// the width, and spaces go before it where zeros go after it.
std::string Digits(const FramePattern& pattern, long n)
{
    // Width 4 and n = -5: digits "5", want 3, pad 2, giving "-005" with zeros or "  -5" with
    // spaces.
    std::string digits = std::to_string(n < 0 ? -n : n);
    const int want = pattern.width - (n < 0 ? 1 : 0);
    const size_t pad = static_cast<int>(digits.size()) < want ? static_cast<size_t>(want) - digits.size() : 0;
    if (pattern.fill == ' ')
        return std::string(pad, ' ') + (n < 0 ? "-" : "") + digits;
    return (n < 0 ? "-" : "") + std::string(pad, '0') + digits;
}

// Frame numbers: plain digits with an optional minus, no spaces or plus.
bool ParseFrame(const std::string& text, long& value)
{
    // Leading spaces, a leading '+' and trailing spaces are refused before ParseWhole sees the
    // text, and each frame is held to a billion either way.
    if (text.empty() || text[0] == ' ' || text[0] == '+' || text.back() == ' ')
        return false;
    long v = 0;
    if (!ParseWhole(text, v) || v < -1000000000 || v > 1000000000)
        return false;
    value = v;
    return true;
}

} // namespace

std::string FrameName(const FramePattern& pattern, const std::string& plain, long n)
{
    if (!pattern.isPattern)
        return plain;
    return pattern.prefix + Digits(pattern, n) + pattern.suffix;
}

bool ParseFrameList(const std::string& text, FrameList& frames, std::string& error)
{
    frames.clear();
    const std::string usage = "use A-B, A-BxN for every Nth frame, or a list such as 1,5,9-12";
    if (text.empty()) {
        error = "bad frame list '': " + usage;
        return false;
    }
    size_t start = 0;
    // The <= lets a trailing comma yield an empty last item, which ParseFrame refuses, so "1,2,"
    // fails instead of being read as "1,2".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;

        std::string span = item;
        long step = 1;
        if (size_t x = item.find('x'); x != std::string::npos) {
            span = item.substr(0, x);
            // A step of 0 or less fails, since the loop below would never advance.
            if (!ParseFrame(item.substr(x + 1), step) || step < 1) {
                error = "bad frame list '" + text + "': the step in '" + item + "' must be a whole number from 1";
                return false;
            }
        }
        // The separator is the first '-' that is not a sign.
        long first = 0, last = 0;
        // Searching from index 1 treats a leading minus as a sign: "-3--1" splits at index 2 into
        // -3 and -1, and "5" alone gives first = last = 5.
        size_t sep = span.find('-', 1);
        bool ok = sep == std::string::npos
                      ? ParseFrame(span, first) && (last = first, true)
                      : ParseFrame(span.substr(0, sep), first) && ParseFrame(span.substr(sep + 1), last);
        if (!ok) {
            error = "bad frame list '" + text + "': '" + item + "' is not a frame or range; " + usage;
            return false;
        }
        if (last < first) {
            error = "bad frame list '" + text + "': in '" + item + "' the last frame comes before the first";
            return false;
        }
        // The item's frame count is checked against the room left before anything is pushed;
        // "1-48x2" counts 47 / 2 + 1 = 24. Items are counted before duplicates go, so overlapping
        // items count twice.
        if ((last - first) / step + 1 > static_cast<long>(kMaxFrames - frames.size())) {
            error = "bad frame list '" + text + "': more than " + std::to_string(kMaxFrames) + " frames";
            return false;
        }
        for (long f = first; f <= last; f += step)
            frames.push_back(f);
        if (comma == text.size())
            break;
    }
    // Overlapping or unordered items such as "9-12,1-5,3" end as one sorted list with each frame
    // once.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return true;
}

std::vector<FrameRun> FrameRuns(const FrameList& frames)
{
    std::vector<FrameRun> runs;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        // The first gap sets the run's step; a last frame standing alone gets step 1.
        const long step = i + 1 < frames.size() ? frames[i + 1] - frames[i] : 1;
        while (j + 1 < frames.size() && frames[j + 1] - frames[j] == step)
            ++j;
        // Two frames at a larger step read better as two.
        if (step > 1 && j - i < 2)
            j = i;
        runs.push_back({frames[i], frames[j], j > i ? step : 1});
        i = j + 1;
    }
    return runs;
}

std::string FormatFrameList(const FrameList& frames)
{
    std::string text;
    for (const FrameRun& r : FrameRuns(frames)) {
        // Runs 1-5x2 and 9 print as "1-5x2,9".
        text += (text.empty() ? "" : ",") + std::to_string(r.first);
        if (r.last != r.first)
            text += "-" + std::to_string(r.last);
        if (r.step > 1)
            text += "x" + std::to_string(r.step);
    }
    return text;
}

std::string DescribeFrameFiles(const FramePattern& pattern, const std::string& plain, const FrameList& frames,
                               size_t maxRuns)
{
    // A plain name is the one file of every frame, so it is named once, or not at all for no
    // frames.
    if (!pattern.isPattern)
        return frames.empty() ? std::string() : plain;
    const std::vector<FrameRun> runs = FrameRuns(frames);
    std::string text;
    size_t shown = 0, frameCount = 0;
    for (; shown < runs.size() && shown < maxRuns; ++shown) {
        const FrameRun& r = runs[shown];
        std::string field = Digits(pattern, r.first);
        if (r.last != r.first)
            field += "-" + Digits(pattern, r.last);
        if (r.step > 1)
            field += "x" + std::to_string(r.step);
        text += (text.empty() ? "" : ", ") + pattern.prefix + field + pattern.suffix;
        // frameCount counts the frames in the runs shown, so the "more" figure is a count of
        // frames, not of runs.
        frameCount += static_cast<size_t>((r.last - r.first) / r.step + 1);
    }
    if (shown < runs.size())
        text += " and " + std::to_string(frames.size() - frameCount) + " more";
    return text;
}

} // namespace prismatte::tool
