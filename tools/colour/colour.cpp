#include "tools/colour/colour.h"

#include "tools/looks/values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/strutil.h>

namespace prismatte::tool {
namespace {

using OIIO::Strutil::iequals;

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// A configuration with an index of the names it answers to. OpenColorIO finds
// a name by scanning every colour space, and does so for each alias asked
// for, so with thousands of spaces a look-up through it costs as much as
// reading the whole list; here each name is read once. Names match without
// regard to case, as OpenColorIO matches them. The aliases are read only as
// far as a look-up needs: a render names a handful of spaces.
class ColourConfig {
public:
    explicit ColourConfig(std::unique_ptr<OIIO::ColorConfig> cc) : cc_(std::move(cc)), spaces_(cc_->getColorSpaceNames())
    {
        aliases_.resize(spaces_.size());
        for (const std::string& n : spaces_)
            byName_.emplace(Lower(n), n);
        for (const std::string& r : cc_->getRoles())
            if (const char* cs = cc_->getColorSpaceNameByRole(r))
                byRole_.emplace(Lower(r), cs);
    }

    OIIO::ColorConfig& cc() const { return *cc_; }
    const std::vector<std::string>& spaces() const { return spaces_; }

    const std::vector<std::string>& Aliases(size_t space) const
    {
        ReadAliases([&] { return aliasesRead_ > space; });
        return aliases_[space];
    }

    // The colour space name stands for, or "" when the configuration has none.
    std::string Canonical(const std::string& name) const
    {
        if (name.empty())
            return {};
        const std::string key = Lower(name);
        if (auto it = byName_.find(key); it != byName_.end())
            return it->second;
        // OpenColorIO refuses a configuration where an alias repeats a role,
        // so roles can be asked before the aliases are read.
        if (auto it = byRole_.find(key); it != byRole_.end())
            return it->second;
        if (auto it = byAlias_.find(key); it != byAlias_.end())
            return it->second;
        if (aliasesRead_ == spaces_.size() || missed_.count(key))
            return {};
        // One scan in OpenColorIO says whether the name is anything at all,
        // before reading aliases one space at a time to find out whose it is.
        if (!cc_->getColorSpaceFamilyByName(name)) {
            missed_.insert(key);
            return {};
        }
        ReadAliases([&] { return byAlias_.count(key) != 0; });
        if (auto it = byAlias_.find(key); it != byAlias_.end())
            return it->second;
        missed_.insert(key); // inactive spaces are not offered
        return {};
    }

    // Every name the configuration answers to: colour spaces, their aliases, roles.
    std::vector<std::string> KnownNames() const
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < spaces_.size(); ++i) {
            names.push_back(spaces_[i]);
            for (const std::string& a : Aliases(i))
                names.push_back(a);
        }
        for (const std::string& r : cc_->getRoles())
            names.push_back(r);
        return names;
    }

private:
    template <class Done>
    void ReadAliases(Done done) const
    {
        for (; aliasesRead_ < spaces_.size() && !done(); ++aliasesRead_) {
            const std::string& space = spaces_[aliasesRead_];
            aliases_[aliasesRead_] = cc_->getAliases(space);
            for (const std::string& a : aliases_[aliasesRead_])
                byAlias_.emplace(Lower(a), space);
        }
    }

    std::unique_ptr<OIIO::ColorConfig> cc_;
    std::vector<std::string> spaces_;
    std::unordered_map<std::string, std::string> byName_, byRole_;
    mutable std::vector<std::vector<std::string>> aliases_;
    mutable size_t aliasesRead_ = 0;
    mutable std::unordered_map<std::string, std::string> byAlias_;
    mutable std::unordered_set<std::string> missed_;
};

namespace {

// OpenImageIO's readers name colour spaces in its own generic words
// ("Linear", "sRGB"), and users often do; a studio configuration may spell
// them otherwise.
std::string Resolve(const ColourConfig& cc, const std::string& name)
{
    std::string found = cc.Canonical(name);
    if (!found.empty())
        return found;
    std::vector<const char*> spellings;
    if (iequals(name, "linear") || iequals(name, "scene_linear"))
        spellings = {"scene_linear", "lin_srgb", "Linear Rec.709 (sRGB)", "Utility - Linear - sRGB"};
    else if (iequals(name, "sRGB"))
        spellings = {"srgb_texture", "sRGB - Texture", "Utility - sRGB - Texture", "srgb_tx"};
    for (const char* s : spellings)
        if (!(found = cc.Canonical(s)).empty())
            return found;
    return {};
}

// OpenImageIO answers only for names it recognises; the scene-linear role
// names a configuration's own linear space.
bool IsLinear(const ColourConfig& cc, const std::string& name)
{
    if (cc.cc().isColorSpaceLinear(name))
        return true;
    const std::string canonical = cc.Canonical(name);
    return !canonical.empty() &&
           (canonical == cc.Canonical("scene_linear") || canonical == cc.Canonical("linear"));
}

std::string Suggest(const ColourConfig& cc, const std::string& name)
{
    const std::string want = Lower(name);
    std::vector<std::pair<size_t, std::string>> close;
    std::unordered_set<std::string> seen;
    for (const std::string& n : cc.KnownNames()) {
        const std::string have = Lower(n);
        size_t d = EditDistance(want, have);
        bool near = d <= std::max<size_t>(2, want.size() / 4) ||
                    (want.size() >= 3 && have.find(want) != std::string::npos) ||
                    (have.size() >= 3 && want.find(have) != std::string::npos);
        if (near && seen.insert(n).second)
            close.emplace_back(d, n);
    }
    std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (close.size() > 3)
        close.resize(3);
    std::string text;
    for (size_t i = 0; i < close.size(); ++i)
        text += (i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + ("'" + close[i].second + "'");
    return text.empty() ? "--list-colorspaces lists them"
                        : "did you mean " + text + "? (--list-colorspaces lists them all)";
}

// The configuration file asked for, and what asked for it; "" for the built-in one.
std::pair<std::string, std::string> ConfigSource(const ColourOptions& o)
{
    if (!o.colorConfig.empty())
        return {o.colorConfig, "--colorconfig"};
    const char* env = std::getenv("OCIO");
    if (env && *env)
        return {env, "$OCIO"};
    return {"", ""};
}

// What a path that is not a regular file is, for the message that refuses it.
std::string NotAFile(const std::string& file)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "no such file";
        std::string why = std::strerror(errno);
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return why;
    }
    if (S_ISREG(st.st_mode))
        return "";
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    const char* what = S_ISCHR(st.st_mode)    ? "it is a character device, "
                       : S_ISBLK(st.st_mode)  ? "it is a block device, "
                       : S_ISFIFO(st.st_mode) ? "it is a named pipe, "
                       : S_ISSOCK(st.st_mode) ? "it is a socket, "
                                              : "";
    return std::string(what) + "not a regular file";
}

std::unique_ptr<ColourConfig> LoadConfig(const ColourOptions& o, std::string& error)
{
    const auto [file, from] = ConfigSource(o);
    // Only a regular file is handed on: a pipe would block the reader.
    if (!file.empty()) {
        if (std::string why = NotAFile(file); !why.empty()) {
            error = "cannot read the colour configuration '" + file + "' (" + from + "): " + why;
            return nullptr;
        }
    }
    auto cc = std::make_unique<OIIO::ColorConfig>(file);
    std::string why = cc->geterror();
    if (!file.empty() && (cc->has_error() || !why.empty() || cc->getNumColorSpaces() == 0)) {
        why = why.substr(0, why.find('\n'));
        error = "cannot read the colour configuration '" + file + "' (" + from + ")" + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    return std::make_unique<ColourConfig>(std::move(cc));
}

std::string ConfigName(const ColourOptions& o)
{
    const std::string file = ConfigSource(o).first;
    return file.empty() ? std::string("OpenImageIO's built-in configuration") : "the configuration '" + file + "'";
}

// Formats that hold pictures ready for a display, in integers.
bool DisplayReferred(const std::string& format)
{
    static const char* const formats[] = {"png", "jpeg", "gif", "bmp", "targa", "webp", "ico", "pnm", "jpeg2000"};
    return std::any_of(std::begin(formats), std::end(formats), [&](const char* f) { return format == f; });
}

std::string Unconvertible(const ColourOptions& o, const std::string& from, const std::string& to)
{
    std::string text = ConfigName(o) + " cannot convert from '" + from + "' to '" + to + "'";
    if (ConfigSource(o).first.empty())
        text += " (it converts only to and from linear; a full OpenColorIO configuration, with --colorconfig "
                "or $OCIO, knows more)";
    return text;
}

bool Convert(const OIIO::ColorProcessor& processor, float* rgba, int width, int height, bool premultiplied,
             std::string& error)
{
    OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::FLOAT);
    spec.alpha_channel = 3;
    OIIO::ImageBuf buffer(spec, rgba); // wraps the frame: converted where it lies
    // Colour converts as straight values; premultiplied ones are divided by
    // alpha around it, as oiiotool's --colorconvert does.
    if (!OIIO::ImageBufAlgo::colorconvert(buffer, buffer, &processor, premultiplied)) {
        error = "colour conversion failed: " + buffer.geterror();
        return false;
    }
    return true;
}

} // namespace

std::string AssumedColourSpace(const std::string& fileSays, SampleType sampleType)
{
    if (!fileSays.empty())
        return fileSays;
    return sampleType == SampleType::UInt8 || sampleType == SampleType::UInt16 ? "sRGB" : "linear";
}

bool ListColourSpaces(const ColourOptions& o, std::string& text, std::string& error)
{
    std::unique_ptr<ColourConfig> cc = LoadConfig(o, error);
    if (!cc)
        return false;
    text = "Colour spaces of " + ConfigName(o) + ":\n";
    for (size_t i = 0; i < cc->spaces().size(); ++i) {
        const std::string& n = cc->spaces()[i];
        text += "  " + n;
        const std::vector<std::string>& aliases = cc->Aliases(i);
        if (!aliases.empty())
            text += " (also " + OIIO::Strutil::join(aliases, ", ") + ")";
        if (IsLinear(*cc, n))
            text += " [linear]";
        text += "\n";
    }
    std::vector<std::string> roles = cc->cc().getRoles();
    if (!roles.empty()) {
        text += "Roles:\n";
        for (const std::string& r : roles) {
            const char* cs = cc->cc().getColorSpaceNameByRole(r);
            text += "  " + r + " = " + (cs ? cs : "?") + "\n";
        }
    }
    return true;
}

bool ColourPipeline::Set(const ColourOptions& o, const Image& input, const std::string& outputPath, std::string& error)
{
    in_ = o.inColorSpace.empty() ? AssumedColourSpace(input.colorSpace, input.sampleType) : o.inColorSpace;
    working_.clear();
    out_ = in_;
    toWorking_.reset();
    toOutput_.reset();
    warning_.clear();
    readFailed_ = false;
    const bool managed = !o.colorConfig.empty() || !o.inColorSpace.empty() || !o.workingColorSpace.empty() ||
                         !o.outColorSpace.empty();
    if (managed) {
        config_ = LoadConfig(o, error);
        if (!config_) {
            readFailed_ = true;
            return false;
        }
        const ColourConfig& cc = *config_;
        auto resolve = [&](const std::string& name, const char* option, std::string& into) {
            into = Resolve(cc, name);
            if (into.empty())
                error = "unknown colour space '" + name + "' (" + option + ") in " + ConfigName(o) + "; " +
                        Suggest(cc, name);
            return !into.empty();
        };
        if (!o.inColorSpace.empty()) {
            if (!resolve(o.inColorSpace, "--in-colorspace", in_))
                return false;
        } else {
            const std::string said = in_;
            in_ = Resolve(cc, said);
            const bool converts = !o.workingColorSpace.empty() || !o.outColorSpace.empty();
            if (in_.empty() && !converts) {
                in_ = said; // nothing to convert: the file keeps its word
            } else if (in_.empty()) {
                error = "the input's colour space '" + said + "' " +
                        (input.colorSpace.empty() ? "(assumed from its sample type)" : "(as the file says)") +
                        " is not in " + ConfigName(o) + "; give it with --in-colorspace (" + Suggest(cc, said) + ")";
                return false;
            }
        }
        std::string current = in_;
        if (!o.workingColorSpace.empty()) {
            if (!resolve(o.workingColorSpace, "--working-colorspace", working_))
                return false;
            if (working_ != in_) {
                toWorking_ = cc.cc().createColorProcessor(in_, working_);
                if (!toWorking_) {
                    error = Unconvertible(o, in_, working_);
                    return false;
                }
            }
            current = working_;
        }
        out_ = in_;
        if (!o.outColorSpace.empty() && !resolve(o.outColorSpace, "--out-colorspace", out_))
            return false;
        if (out_ != current) {
            toOutput_ = cc.cc().createColorProcessor(current, out_);
            if (!toOutput_) {
                error = Unconvertible(o, current, out_);
                return false;
            }
        }
        (void)config_->cc().geterror();
    }

    if (o.outColorSpace.empty() && DisplayReferred(OutputFormat(outputPath))) {
        // Linear values in a display format look dark and band; say so, but
        // write what was asked. OpenImageIO's own two words are settled
        // without the configuration, which can take longer to read than the
        // render takes.
        bool linear = iequals(out_, "linear");
        const bool generic = linear || iequals(out_, "sRGB");
        std::string ignored;
        std::unique_ptr<ColourConfig> probe;
        const ColourConfig* cc = config_.get();
        if (!cc && !generic && (probe = LoadConfig(o, ignored)))
            cc = probe.get();
        if (cc)
            linear = IsLinear(*cc, out_);
        if (linear)
            warning_ = "writing linear values ('" + out_ + "') into '" + outputPath +
                       "', a display-referred format, without conversion; add --out-colorspace sRGB to convert them";
    }
    return true;
}

bool ColourPipeline::ToWorking(Image& image, std::string& error) const
{
    if (toWorking_ && !Convert(*toWorking_, image.rgba.data(), image.width, image.height, image.premultiplied, error))
        return false;
    image.colorSpace = working_.empty() ? in_ : working_;
    return true;
}

bool ColourPipeline::ToOutput(Image& image, std::string& error) const
{
    if (toOutput_ && !Convert(*toOutput_, image.rgba.data(), image.width, image.height, image.premultiplied, error))
        return false;
    image.colorSpace = out_;
    return true;
}

bool ColourPipeline::ToOutput(std::vector<float>& straight, int width, int height, std::string& error) const
{
    return !toOutput_ || Convert(*toOutput_, straight.data(), width, height, false, error);
}

} // namespace prismatte::tool
