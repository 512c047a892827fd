/*
 * Turns the render command's arguments into an Options value, checking each option's value as it
 * is read and stopping at the first problem with a message in error. A value comes either inline
 * after '=' or as the next argument. Whole numbers go through ParseInt with bounds, and ratios go
 * through ParseRatio, which reduces them into a PF_RationalScale. After the loop, help and list
 * return early; otherwise the sequence-only options and the count of positional arguments are
 * checked before INPUT and OUTPUT are filled in.
 */
#include "tools/cli.h"

#include "tools/numbers.h"

#include <cmath>
#include <cstdlib>
#include <numeric>

namespace prismatte::tool {

const char* const kUsage =
    "usage: prismatte-render [options] INPUT OUTPUT\n"
    "       prismatte-render [options] --sample chart OUTPUT\n"
    "       prismatte-render --list\n"
    "\n"
    "Renders the Prismatte effect over an image or an image sequence.\n"
    "\n"
    "  --preset NAME        apply a preset as the Preset menu does\n"
    "                       (Default, Cheap Lens, Prism, VHS, Glitch Hit, Anamorphic Lens)\n"
    "  --set NAME=VALUE     set a control by its panel name, after the preset, in order:\n"
    "                       numbers for sliders (percent sliders in percent), degrees for\n"
    "                       angles, x,y in layer pixels for points, r,g,b 0-255 for colours,\n"
    "                       on/off for checkboxes, item text or number for menus\n"
    "  --map FILE           amount map layer (any size; stretched over the input)\n"
    "  --time SECONDS       time of the frame (moves the wiggle)\n"
    "  --depth 8|16|32      bits per channel of the render (default: the input's)\n"
    "  --host ae|premiere   render as After Effects (default) or Premiere Pro does\n"
    "  --gpu                render on the GPU path of the host, through OpenCL\n"
    "                       (with --host premiere, --depth 16 renders in half floats)\n"
    "  --downsample N       render at 1/N resolution\n"
    "  --par R              pixel aspect ratio of the layer, e.g. 2 or 10/11\n"
    "  --frames A-B         frames of a sequence; INPUT, OUTPUT and FILE may hold a\n"
    "                       printf-style frame number such as in.%04d.exr\n"
    "  --fps F              frames per second of a sequence (default 24; 29.97, 30000/1001)\n"
    "  --jobs N             frames rendered at once (default: chosen from the cores)\n"
    "  --sample chart       use the built-in test chart as INPUT\n"
    "  --list               print the controls with their ranges and defaults\n"
    "  --help               print this help\n";

namespace {

// Parses through ParseWhole into a long and writes value only when it lies within [lo, hi], so a
// failed parse leaves value unchanged. The default bounds of one million either way keep the cast
// to int exact.
bool ParseInt(const std::string& text, int& value, int lo = -1000000, int hi = 1000000)
{
    long v = 0;
    if (!ParseWhole(text, v) || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

// Accepts "N/D" with both parts from 1 to one million, or a positive decimal. The result is
// reduced by the greatest common divisor, and anything above largest is refused.
bool ParseRatio(const std::string& text, PF_RationalScale& ratio, double largest)
{
    size_t slash = text.find('/');
    long num = 0, den = 0;
    if (slash != std::string::npos) {
        int n = 0, d = 0;
        if (!ParseInt(text.substr(0, slash), n) || !ParseInt(text.substr(slash + 1), d) || n <= 0 || d <= 0)
            return false;
        num = n;
        den = d;
        if (static_cast<double>(num) / den > largest)
            return false;
    } else {
        double v = 0;
        if (!ParseFinite(text, v) || v <= 0 || v > largest)
            return false;
        // A decimal becomes a fraction over 10000 before reducing: 0.9 gives 9000/10000, then
        // 9/10, and 29.97 gives 299700/10000, then 2997/100.
        den = 10000;
        num = std::lround(v * den);
        // Values below 0.00005 round to zero and are refused rather than stored as a zero ratio.
        if (num <= 0)
            return false;
    }
    long g = std::gcd(num, den);
    ratio.num = static_cast<A_long>(num / g);
    ratio.den = static_cast<A_u_long>(den / g);
    return true;
}

bool ParseArgs(int argc, const char* const* argv, Options& o, std::string& error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        // --name=value and --name value are both accepted.
        size_t eq = arg.find('=');
        // Only arguments starting with "--" split at their first '=', so "--set=a=b" yields the
        // value "a=b" while a positional path holding '=' stays whole.
        bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Uses the inline value if there was one; otherwise it consumes the next argument even
        // when it starts with '-', so "--map -x" takes -x as the file.
        auto next = [&](const char* what) {
            if (inlineValue)
                return true;
            if (i + 1 >= argc) {
                error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Reads a whole number into target within [lo, hi], naming both bounds in the error.
        auto whole = [&](int& target, int lo, int hi) {
            if (!next("a whole number"))
                return false;
            if (!ParseInt(value, target, lo, hi)) {
                error = arg + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                        ", got '" + value + "'";
                return false;
            }
            return true;
        };
        // A repeated option overwrites the earlier value, except --set, which appends and so keeps
        // every pair in the order given.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--list") {
            o.list = true;
        } else if (arg == "--sample") {
            if (!next("a sample name (chart)"))
                return false;
            if (value != "chart") {
                error = "unknown sample '" + value + "'; the built-in sample is 'chart'";
                return false;
            }
            o.sample = value;
        } else if (arg == "--preset") {
            if (!next("a preset name"))
                return false;
            if (TrimSpaces(value).empty()) {
                error = "--preset needs a preset name, got an empty one";
                return false;
            }
            o.preset = value;
        } else if (arg == "--set") {
            if (!next("NAME=VALUE"))
                return false;
            size_t at = value.find('=');
            if (at == std::string::npos || at == 0) {
                error = "--set needs NAME=VALUE, got '" + value + "'";
                return false;
            }
            // Only the first '=' splits, so the value may hold '=' itself and may be empty; an
            // empty name is refused above.
            o.sets.emplace_back(value.substr(0, at), value.substr(at + 1));
        } else if (arg == "--map") {
            if (!next("a file"))
                return false;
            o.map = value;
        } else if (arg == "--time") {
            if (!next("seconds"))
                return false;
            // The time is also bounded to one million seconds either way.
            if (!ParseFinite(value, o.time) || std::fabs(o.time) > 1e6) {
                error = "--time needs a number of seconds, got '" + value + "'";
                return false;
            }
            o.hasTime = true;
        } else if (arg == "--depth") {
            if (!next("8, 16 or 32"))
                return false;
            if (!ParseInt(value, o.depth) || (o.depth != 8 && o.depth != 16 && o.depth != 32)) {
                error = "--depth must be 8, 16 or 32, got '" + value + "'";
                return false;
            }
        } else if (arg == "--host") {
            if (!next("ae or premiere"))
                return false;
            if (value == "ae")
                o.host = Host::AfterEffects;
            else if (value == "premiere")
                o.host = Host::Premiere;
            else {
                error = "--host must be ae or premiere, got '" + value + "'";
                return false;
            }
        } else if (arg == "--gpu") {
            o.gpu = true;
        } else if (arg == "--downsample") {
            if (!whole(o.downsample, 1, 64))
                return false;
        } else if (arg == "--par") {
            if (!next("a ratio"))
                return false;
            if (!ParseRatio(value, o.par)) {
                error = "--par must be a positive ratio such as 2, 0.9 or 10/11, got '" + value + "'";
                return false;
            }
        } else if (arg == "--frames") {
            if (!next("A-B"))
                return false;
            // Only an empty value is refused here; the A-B text is stored as given.
            if (value.empty()) {
                error = "--frames: the value is empty; use A-B, for example 1-48";
                return false;
            }
            o.hasFrames = true;
            o.frames = value;
        } else if (arg == "--fps") {
            if (!next("frames per second"))
                return false;
            // The rate is capped at 1000, and a fraction such as 30000/1001 is kept unreduced
            // because its terms share no divisor.
            if (!ParseRatio(value, o.fps, 1000)) {
                error = "--fps must be a positive number up to 1000 (24, 29.97 or 30000/1001), got '" + value + "'";
                return false;
            }
            o.hasFps = true;
        } else if (arg == "--jobs") {
            if (!whole(o.jobs, 1, 64))
                return false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    // Help and list need no INPUT or OUTPUT, so the remaining checks are skipped.
    if (o.help || o.list)
        return true;
    // A given fps or a nonzero jobs count without --frames is an error; fps is named when both are
    // present.
    if ((o.hasFps || o.jobs) && !o.hasFrames) {
        error = std::string(o.hasFps ? "--fps" : "--jobs") + " applies to sequences; add --frames A-B";
        return false;
    }
    // --sample stands in for INPUT, so one positional argument is expected instead of two.
    size_t want = o.sample.empty() ? 2 : 1;
    if (positional.size() != want) {
        error = o.sample.empty() ? "expected INPUT and OUTPUT" : "with --sample, expected only OUTPUT";
        // The message names the first argument beyond the expected count.
        if (positional.size() > want)
            error += "; extra argument '" + positional[want] + "'";
        return false;
    }
    if (o.sample.empty()) {
        o.input = positional[0];
        o.output = positional[1];
    } else {
        o.output = positional[0];
    }
    return true;
}

} // namespace prismatte::tool
