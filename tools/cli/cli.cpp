/*
 * Turns the tool's argv into an Options record and holds the usage text. ParseArgs walks the
 * arguments once, handling each option here or passing it to the match, colour, UI and look
 * helpers, which share its next and whole lambdas. During the same walk it copies every argument
 * meant for farm tasks into taskArgs and records which slots hold paths or look options. After the
 * walk it applies cross-option rules in a fixed order: early exits for help, version and
 * colour-space listing, then look checks, the plate-matching command, image-less commands, UI
 * checks, farm and verify rules, and last the INPUT/OUTPUT count. ParseRatio and ParseInt turn
 * text into bounded numbers for those options.
 */
#include "tools/cli/cli.h"

#include "tools/cli/look_options.h"
#include "tools/system/numbers.h"
#include "tools/cli/ui_options.h"
#include "tools/looks/values.h"

#include <cmath>
#include <functional>
#include <cstdlib>
#include <numeric>

namespace prismatte::tool {

// Besides being printed as help, this text is handed to OptionNames when an unknown option is
// reported, so an option spelled here is one DidYouMean can suggest.
const char* const kUsage =
    "usage: prismatte-render [options] INPUT OUTPUT\n"
    "       prismatte-render [options] --sample chart OUTPUT\n"
    "       prismatte-render [--host ae|premiere] --header STATE OUTPUT.png\n"
    "       prismatte-render --farm slurm [--chunk N] [--wait] [options] --frames LIST IN OUT\n"
    "       prismatte-render --verify [OPTIONS] --frames LIST [INPUT] OUTPUT\n"
    "       prismatte-render --list [--json] | --show-preset NAME | --version\n"
    "       prismatte-render [--settings FILE] [--preset NAME] [--set NAME=VALUE]... --save-settings FILE\n"
    "       prismatte-render --match PLATE [--save-settings FILE [--neutralise]]\n"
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
    "                       (default: the input file's, else 1)\n"
    "  --alpha keep|add|drop  alpha channel of the output: as the input has it\n"
    "                       (default), always, or never (composited over black)\n"
    "  --drop-parts         write only the rendered part of a multi-part OpenEXR input\n"
    "                       (by default every part is kept; see the README)\n"
    "  --frames LIST        frames of a sequence: 1-48, every 2nd 1-48x2, or a list\n"
    "                       such as 1,5,9-12; INPUT, OUTPUT and FILE hold the frame\n"
    "                       number as %04d, # (4 digits), #### or @@@@ (one digit\n"
    "                       each): in.%04d.exr, in.#.exr, in.@@@.exr\n"
    "                       (a movie INPUT: its frames by number, the first is 1)\n"
    "  --fps F              frames per second of a sequence: 24, 29.97, 30000/1001\n"
    "                       (default: a movie INPUT's own rate, else 24)\n"
    "  --jobs N             frames rendered at once (default: chosen from the cores)\n"
    "  --skip-existing      keep output frames that already exist and read back whole\n"
    "  --sample chart       use the built-in test chart as INPUT\n"
    "  --overlay FILE       also draw the clean zone's overlay over the rendered frame\n"
    "                       in a composition view, into FILE\n"
    "  --header STATE       draw the effect's header panel into OUTPUT as --host shows\n"
    "                       it, for the update state none, available, updated,\n"
    "                       downloading, restart or failed\n"
    "  --panel-width N      width of After Effects' Effect Controls panel (default 520)\n"
    "  --colorconfig FILE   OpenColorIO configuration (default: $OCIO, else built-in)\n"
    "  --in-colorspace CS   colour space of the input (default: what the file says, else\n"
    "                       sRGB for 8 and 16-bit integer files, linear for float ones)\n"
    "  --working-colorspace CS  colour space the effect renders in (default: none, the\n"
    "                       effect sees the file's values); the render is then in float\n"
    "  --out-colorspace CS  colour space of the output (default: the input's)\n"
    "  --list-colorspaces   print the colour spaces of the configuration\n"
    "  --list               print the controls with their ranges and defaults\n"
    "  --verify             with --frames: check that every frame of OUTPUT is there,\n"
    "                       complete and what the render of INPUT with these options\n"
    "                       writes (without INPUT: of the form most frames share)\n"
    "  -q, --quiet          print errors only: no progress, warnings or summary\n"
    "  --version            print the version\n"
    "  --help               print this help\n"
    "\n"
    "Looks and views:\n"
    "  --settings FILE      apply the controls saved in FILE (before --preset and --set)\n"
    "  --save-settings FILE write the resolved controls as JSON (without INPUT and OUTPUT,\n"
    "                       only that)\n"
    "  --show-preset NAME   print the controls a preset sets and which move over time\n"
    "  --json               with --list: the controls, units and presets as JSON\n"
    "  --fringe-only        write what the effect added (output minus source, on black)\n"
    "  --compare split|side write before and after in one picture: split halves, or\n"
    "                       side by side\n"
    "  --dry-run            check every input, option and output, print the controls,\n"
    "                       write nothing\n"
    "  --no-clobber         refuse to replace a file that exists\n"
    "\n"
    "Matching a plate:\n"
    "  --match PLATE        measure the plate's colour fringes (lateral chromatic\n"
    "                       aberration): the optical centre, how far red and blue\n"
    "                       sit from green and how much they are spread along the\n"
    "                       radius; with --save-settings, save the look that\n"
    "                       reproduces them (--in-colorspace and --par as for INPUT)\n"
    "  --neutralise         with --match and --save-settings: save the look that\n"
    "                       moves the plate's fringes back instead (a spread stays)\n"
    "\n"
    "Rendering a sequence on a farm:\n"
    "  --farm slurm         submit the frames as one Slurm job array and a check job\n"
    "                       that runs when every task has ended\n"
    "  --chunk N            frames per task (default 10)\n"
    "  --partition P        the Slurm partition to run in\n"
    "  --farm-option ARG    an argument for sbatch, as it is (repeatable)\n"
    "  --farm-shared DIR    DIR and what is in it are shared with the farm's nodes\n"
    "                       at the same path (repeatable; also $PRISMATTE_FARM_SHARED,\n"
    "                       directories separated by ':')\n"
    "  --wait               follow the jobs, show progress, exit 1 if any failed\n";

namespace {

// Bounds are inclusive and default to plus or minus one million; value is written only on success,
// so a failed parse leaves the caller's target as it was.
bool ParseInt(const std::string& text, int& value, int lo = -1000000, int hi = 1000000)
{
    long v = 0;
    // Parsing into a long first and range-checking before the cast keeps an out-of-range number
    // such as 5000000000 from wrapping into a wrong int.
    if (!ParseWhole(text, v) || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
}

// True when arg is one of the matcher's options (--match PLATE,
// --neutralise); error is set when its value is missing.
bool ParseMatchOption(const std::string& arg, const std::function<bool(const char*)>& next,
                      const std::string& value, Options& o, std::string& error)
{
    // value is the caller's string taken by reference, so once next() has consumed the following
    // argument (or the inline one) value already holds it when it is copied into o.match.
    if (arg == "--match") {
        if (!next("a plate to measure"))
            error = "--match needs a plate to measure";
        else
            o.match = value;
        // Returns true even with error set: the option was recognised, and the caller tells
        // failure from success by checking whether error is empty.
        return true;
    }
    // Both spellings are accepted and set the same flag; neither takes a value.
    if (arg == "--neutralise" || arg == "--neutralize") {
        o.neutralise = true;
        return true;
    }
    return false;
}

// Whether the command line is a measurement, and a sound one: --match takes
// no INPUT or OUTPUT, --neutralise only says which look --save-settings
// writes. False with error set when it is not sound.
bool IsMatchCommand(const Options& o, size_t positionals, std::string& error)
{
    // Neither option given: not a measurement, so ParseArgs goes on to its ordinary checks with
    // error untouched.
    if (o.match.empty() && !o.neutralise)
        return false;
    // The checks run in order and only the first problem found is reported; any later conflict
    // stays unreported until that one is gone.
    if (o.match.empty())
        error = "--neutralise goes with --match PLATE and --save-settings FILE";
    else if (o.neutralise && o.saveSettings.empty())
        error = "--neutralise says which look --save-settings writes; add --save-settings FILE";
    else if (positionals > 0)
        error = "--match measures PLATE and renders nothing; it takes no INPUT or OUTPUT";
    else if (o.hasFrames || !o.farm.empty() || !o.sample.empty() || !o.header.empty() || o.verify || o.list)
        error = "--match measures one plate; it goes with --save-settings, colour options and --par only";
    // Always true once either option appears, so the caller stops its other checks here and
    // succeeds only when error stayed empty.
    return true;
}

} // namespace

bool ParseRatio(const std::string& text, PF_RationalScale& ratio, double largest)
{
    // A slash selects the exact fraction form; anything else is read as a decimal and turned into
    // a fraction over 10000.
    size_t slash = text.find('/');
    long num = 0, den = 0;
    if (slash != std::string::npos) {
        int n = 0, d = 0;
        // Both sides must be whole numbers in 1..1000000, so "0/1", "-2/3" and "1/0" are all
        // rejected.
        if (!ParseInt(text.substr(0, slash), n) || !ParseInt(text.substr(slash + 1), d) || n <= 0 || d <= 0)
            return false;
        num = n;
        den = d;
        // The limit is compared on the real quotient: with the default largest of 100, "1000/11"
        // (about 90.9) passes and "1000/9" (about 111.1) fails.
        if (static_cast<double>(num) / den > largest)
            return false;
    } else {
        double v = 0;
        if (!ParseFinite(text, v) || v <= 0 || v > largest)
            return false;
        // Decimals are kept to four places: 29.97 becomes 299700/10000 before reduction.
        den = 10000;
        num = std::lround(v * den);
        // A positive value too small to survive the rounding, such as 0.00001, rounds to 0 and is
        // refused, so ratio never gets a zero numerator.
        if (num <= 0)
            return false;
    }
    // Both parts are positive here, so g is at least 1. Reducing turns 0.9 from 9000/10000 into
    // 9/10 and 2 from 20000/10000 into 2/1; 29.97 reduces to 2997/100.
    long g = std::gcd(num, den);
    ratio.num = static_cast<A_long>(num / g);
    ratio.den = static_cast<A_u_long>(den / g);
    return true;
}

// Stops at the first bad argument with error set. Options set before that point stay in o, and
// later arguments are not read.
bool ParseArgs(int argc, const char* const* argv, Options& o, std::string& error)
{
    std::vector<std::string> positional;
    std::vector<size_t> positionalSlots; // where each positional sits in taskArgs
    for (int i = 1; i < argc; ++i) {
        // The index of the option itself; the copy loop below uses it to forward the option
        // together with a value taken from the next argv slot.
        const int start = i;
        bool forTasks = true; // the farm's tasks get this argument too
        std::string arg = argv[i];
        std::string value;
        // --name=value and --name value are both accepted.
        size_t eq = arg.find('=');
        // Only arguments starting with "--" are split, and only at the first '=': "--set=Lens
        // Size=40" yields arg "--set" and value "Lens Size=40", while a positional such as
        // "a=b.exr" or a short "-q" stays whole.
        bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Tells the forwarding step whether the option consumed a value, so an inline
        // "--name=value" is forwarded as two arguments only when the option takes one.
        bool tookValue = false;
        // Marks a value as taken. An inline value is used as it is; otherwise the next argv entry
        // is consumed and i moves past it, so the loop does not read that entry as an option.
        auto next = [&](const char* what) {
            tookValue = true;
            if (inlineValue)
                return true;
            // A value-taking option given last on the line fails here with, for example, "--map
            // needs a file".
            if (i + 1 >= argc) {
                error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Shared by the integer options and ParseUiOption: takes a value and range-checks it into
        // target, naming the bounds in the error, as in "--jobs must be a whole number from 1 to
        // 64".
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
            // A name of only spaces is refused as well as an empty one; the untrimmed value is
            // what gets stored.
            if (TrimSpaces(value).empty()) {
                error = "--preset needs a preset name, got an empty one";
                return false;
            }
            o.preset = value;
        } else if (arg == "--set") {
            if (!next("NAME=VALUE"))
                return false;
            size_t at = value.find('=');
            // An empty NAME ("=40") or no '=' at all is refused. An empty VALUE ("Size=") is kept,
            // and the pair is split at the first '=' so the VALUE may itself contain '='.
            if (at == std::string::npos || at == 0) {
                error = "--set needs NAME=VALUE, got '" + value + "'";
                return false;
            }
            o.sets.emplace_back(value.substr(0, at), value.substr(at + 1));
        } else if (arg == "--map") {
            if (!next("a file"))
                return false;
            o.map = value;
        } else if (arg == "--time") {
            if (!next("seconds"))
                return false;
            // N/D is a time as a frame rate is written: frame 10 at 24 fps is 10/24.
            const size_t slash = value.find('/');
            int n = 0, d = 0;
            // The exact form needs a whole numerator of either sign and a denominator of at least
            // 1. "10/24" gives time 0.41666…, timeValue 10 and timeScale 24.
            const bool exact = slash != std::string::npos &&
                               ParseInt(value.substr(0, slash), n, -INT32_MAX, INT32_MAX) &&
                               ParseInt(value.substr(slash + 1), d, 1, INT32_MAX);
            if (exact) {
                o.time = static_cast<double>(n) / d;
                o.timeValue = n;
                o.timeScale = static_cast<unsigned>(d);
            }
            // With a slash, the fraction must have parsed; without one the text is read as decimal
            // seconds, leaving timeValue and timeScale as they were. Either way more than a
            // million seconds in magnitude is refused.
            if ((slash != std::string::npos ? !exact : !ParseFinite(value, o.time)) || std::fabs(o.time) > 1e6) {
                error = "--time needs a number of seconds or a fraction such as 10/24, got '" + value + "'";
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
            // whole limits downsampling to 1..64; 1 is full resolution.
            if (!whole(o.downsample, 1, 64))
                return false;
        } else if (arg == "--par") {
            if (!next("a ratio"))
                return false;
            if (!ParseRatio(value, o.par)) {
                error = "--par must be a positive ratio such as 2, 0.9 or 10/11, got '" + value + "'";
                return false;
            }
            o.hasPar = true;
        } else if (arg == "--alpha") {
            if (!next("keep, add or drop"))
                return false;
            if (value == "keep")
                o.alpha = AlphaMode::Keep;
            else if (value == "add")
                o.alpha = AlphaMode::Add;
            else if (value == "drop")
                o.alpha = AlphaMode::Drop;
            else {
                error = "--alpha must be keep, add or drop, got '" + value + "'";
                return false;
            }
        } else if (arg == "--drop-parts") {
            o.dropParts = true;
        } else if (arg == "--frames") {
            if (!next("a frame list"))
                return false;
            if (value.empty()) {
                error = "--frames: the value is empty; use A-B, for example 1-48, or a list such as 1-48x2 or 1,5,9-12";
                return false;
            }
            o.hasFrames = true;
            o.frames = value;
        } else if (arg == "--fps") {
            if (!next("frames per second"))
                return false;
            // Frame rates may go up to 1000, while --par keeps ParseRatio's default limit of 100.
            if (!ParseRatio(value, o.fps, 1000)) {
                error = "--fps must be a positive number up to 1000 (24, 29.97 or 30000/1001), got '" + value + "'";
                return false;
            }
            o.hasFps = true;
        } else if (arg == "-q" || arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--jobs") {
            if (!whole(o.jobs, 1, 64))
                return false;
        } else if (arg == "--skip-existing") {
            o.skipExisting = true;
            forTasks = false; // every task gets it anyway
        } else if (arg == "--verify") {
            o.verify = true;
            forTasks = false;
        } else if (arg == "--farm") {
            if (!next("a farm manager (slurm)"))
                return false;
            o.farm = value;
            forTasks = false;
        } else if (arg == "--chunk") {
            if (!whole(o.chunk, 1, 1000000))
                return false;
            forTasks = false;
        } else if (arg == "--partition") {
            if (!next("a partition"))
                return false;
            o.partition = value;
            forTasks = false;
        } else if (arg == "--farm-option") {
            if (!next("an argument for the farm's submit command"))
                return false;
            o.farmOptions.push_back(value);
            forTasks = false;
        } else if (arg == "--farm-shared") {
            if (!next("a directory the farm's nodes see"))
                return false;
            if (value.empty()) {
                error = "--farm-shared needs a directory, got an empty name";
                return false;
            }
            o.farmShared.push_back(value);
            forTasks = false;
        } else if (arg == "--wait") {
            o.wait = true;
            forTasks = false;
        } else if (ParseMatchOption(arg, next, value, o, error)) {
            if (!error.empty())
                return false;
            forTasks = false;
        } else if (ParseColourOption(arg, next, value, o, error)) {
            if (!error.empty())
                return false;
        } else if (ParseUiOption(arg, next, whole, value, o, error)) {
            if (!error.empty())
                return false;
            forTasks = false;
        } else if (bool isPath = false; ParseLookOption(arg, next, value, o, forTasks, isPath, error)) {
            if (!error.empty())
                return false;
            // Taken before the option is appended to taskArgs: the option will sit at size() and
            // its value at size() + 1, whether the value was inline or separate.
            if (isPath)
                o.taskPaths.push_back(o.taskArgs.size() + 1);
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            // The suggestion is appended only when DidYouMean finds one.
            if (std::string guess = DidYouMean(OptionNames(kUsage), arg); !guess.empty())
                error += "; " + guess;
            return false;
        } else {
            positional.push_back(arg);
            // The positional's own index in taskArgs, recorded before the default forwarding below
            // appends it there.
            positionalSlots.push_back(o.taskArgs.size());
        }
        // Set after the branch because the --frames branch above leaves forTasks at its default.
        if (arg == "--frames")
            forTasks = false; // each task renders its own
        if (forTasks) {
            // Records where each look-defining option starts in taskArgs.
            if (arg == "--settings" || arg == "--preset" || arg == "--set")
                o.taskLook.push_back(o.taskArgs.size());
            if (inlineValue) {
                o.taskArgs.push_back(arg);
                if (tookValue)
                    o.taskArgs.push_back(value);
            } else {
                // Copies the option and, if next() consumed one, the separate argv entry that held
                // its value.
                for (int k = start; k <= i; ++k)
                    o.taskArgs.push_back(argv[k]);
            }
            // The value was the last thing appended, so size() - 1 is its slot.
            if (arg == "--map" || arg == "--colorconfig")
                o.taskPaths.push_back(o.taskArgs.size() - 1);
        }
    }
    // Positional slots go last, so taskPaths is not in ascending order when a path option comes
    // after INPUT or OUTPUT.
    o.taskPaths.insert(o.taskPaths.end(), positionalSlots.begin(), positionalSlots.end());
    // Help, version and the colour-space listing skip every later check, and input and output stay
    // unset.
    if (o.help || o.version || o.listColorSpaces)
        return true;
    if (!CheckLookOptions(o, error))
        return false;
    // For a match command the result is final here, and INPUT/OUTPUT are never assigned.
    if (IsMatchCommand(o, positional.size(), error))
        return error.empty();
    // A command that needs no images takes no positionals at all; the first one found is reported.
    if (WithoutImages(o, positional.size())) {
        if (!positional.empty()) {
            error = "extra argument '" + positional[0] + "'";
            return false;
        }
        return true;
    }
    if (!CheckUiOptions(o, error))
        return false;
    // A nonzero chunk counts as given, since whole accepts only 1 and above for it.
    const bool farmOnly = o.chunk || !o.partition.empty() || !o.farmOptions.empty() || o.wait || !o.farmShared.empty();
    if (o.farm.empty() && farmOnly) {
        error = "--chunk, --partition, --farm-option, --farm-shared and --wait go with --farm";
        return false;
    }
    if (o.verify && (!o.farm.empty() || !o.sample.empty() || !o.header.empty())) {
        error = "--verify only checks OUTPUT; it takes neither --farm, --sample nor --header";
        return false;
    }
    // frames is set only together with hasFrames and never empty, so this tests whether --frames
    // was given.
    if ((o.verify || !o.farm.empty()) && o.frames.empty()) {
        error = std::string(o.verify ? "--verify" : "--farm") + " needs --frames to say which frames, such as 1-48";
        return false;
    }
    // When both --fps and --jobs are given without --frames, only --fps is named.
    if ((o.hasFps || o.jobs) && !o.hasFrames) {
        error = std::string(o.hasFps ? "--fps" : "--jobs") + " applies to sequences; add --frames, such as 1-48";
        return false;
    }
    // --verify takes the render's INPUT too, to know what it writes.
    size_t want = o.sample.empty() && o.header.empty() && (!o.verify || positional.size() >= 2) ? 2 : 1;
    if (positional.size() != want) {
        // The message matches the case that chose want. The --sample wording is picked whenever
        // --header is empty, because want is 1 here only through --sample or --header.
        error = want == 2 ? "expected INPUT and OUTPUT"
                : o.verify ? "with --verify, expected OUTPUT, or the render's INPUT and OUTPUT"
                : o.header.empty() ? "with --sample, expected only OUTPUT" : "with --header, expected only OUTPUT";
        if (positional.size() > want)
            error += "; extra argument '" + positional[want] + "'";
        return false;
    }
    // With one positional it is always OUTPUT, and input stays empty: --sample and --header draw
    // their own image, and --verify then has no render INPUT.
    if (want == 2) {
        o.input = positional[0];
        o.output = positional[1];
    } else {
        o.output = positional[0];
    }
    return true;
}

} // namespace prismatte::tool
