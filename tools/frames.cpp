/*
 * Reads output file patterns that hold one integer field, turns a frame number into its file name,
 * and parses frame ranges. ParsePattern splits the text into a prefix, a width and a suffix, which
 * FrameName puts back together around the digits. ParseFrameRange reads "A" or "A-B" through
 * ParseFrame, which limits frames to plus or minus one billion.
 */
#include "tools/frames.h"

#include "tools/numbers.h"

#include <cstdlib>

namespace prismatte::tool {

// "out.%04d.exr" gives prefix "out.", width 4 and suffix ".exr"; "%%" becomes "%" in either part.
// "%4d" also gives width 4, and FrameName pads with zeros either way.
bool ParsePattern(const std::string& text, FramePattern& pattern, std::string& error)
{
    pattern = FramePattern{};
    std::string literal;
    bool found = false;
    for (size_t i = 0; i < text.size(); ++i) {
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
        // Up to two width digits are allowed after the optional zero; "%123d" is refused.
        if (j >= text.size() || text[j] != 'd' || j - digits > 2) {
            error = "bad frame pattern '" + text + "': use one field like %d or %04d (%% for a percent sign)";
            return false;
        }
        if (found) {
            error = "bad frame pattern '" + text + "': more than one frame number field";
            return false;
        }
        found = true;
        pattern.width = j > digits ? std::atoi(text.substr(digits, j - digits).c_str()) : 0;
        pattern.prefix = literal;
        literal.clear();
        i = j;
    }
    // Without a field, isPattern stays false and the literal is dropped, so FrameName uses the
    // caller's text with "%%" unchanged.
    if (found) {
        pattern.isPattern = true;
        pattern.suffix = literal;
    }
    return true;
}

std::string FrameName(const FramePattern& pattern, const std::string& plain, long n)
{
    if (!pattern.isPattern)
        return plain;
    std::string digits = std::to_string(n < 0 ? -n : n);
    // The minus sign counts toward the width: width 4 gives "-007" for -7. A longer number, such
    // as 12345, is never cut.
    if (static_cast<int>(digits.size()) < pattern.width - (n < 0 ? 1 : 0))
        digits.insert(0, pattern.width - (n < 0 ? 1 : 0) - digits.size(), '0');
    return pattern.prefix + (n < 0 ? "-" : "") + digits + pattern.suffix;
}

namespace {

// Frame numbers: plain digits with an optional minus, no spaces or plus.
bool ParseFrame(const std::string& text, long& value)
{
    // Leading or trailing spaces and a plus sign are refused here, whatever ParseWhole would
    // accept.
    if (text.empty() || text[0] == ' ' || text[0] == '+' || text.back() == ' ')
        return false;
    long v = 0;
    if (!ParseWhole(text, v) || v < -1000000000 || v > 1000000000)
        return false;
    value = v;
    return true;
}

} // namespace

bool ParseFrameRange(const std::string& text, FrameRange& range, std::string& error)
{
    // The separator is the first '-' that is not a sign.
    size_t sep = text.find('-', 1);
    bool ok;
    if (sep == std::string::npos) {
        ok = ParseFrame(text, range.first);
        range.last = range.first;
    } else {
        ok = ParseFrame(text.substr(0, sep), range.first) && ParseFrame(text.substr(sep + 1), range.last);
    }
    if (!ok) {
        error = "bad frame range '" + text + "': use A-B, for example 1-48";
        return false;
    }
    if (range.last < range.first) {
        error = "bad frame range '" + text + "': the last frame comes before the first";
        return false;
    }
    return true;
}

} // namespace prismatte::tool
