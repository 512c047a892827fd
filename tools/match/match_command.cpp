/*
 * Turns a plate file into a fringe measurement and, on request, into effect settings. The plate is
 * read, refused if its layout lists the same entry for all three colour channels, and converted to
 * linear light by the caller's toLinear. Its data window is then copied as straight RGB into a
 * match::Plate, and the image is released. Measure and Describe report the fringes; with saveLook,
 * LookFor derives the reproducing or cancelling controls, which are placed ahead of the caller's
 * sets.
 */
#include "tools/match/match_command.h"

#include <algorithm>
#include <cstdio>

#include "tools/io/image_io.h"
#include "tools/match/fringes.h"
#include "tools/match/look.h"

namespace prismatte::tool {

int MatchPlate(const MatchRequest& o, const ToLinear& toLinear, std::vector<std::pair<std::string, std::string>>& sets,
               std::string& error)
{
    Image image;
    if (!ReadImage(o.plate, image, error))
        return 1;
    const FileLayout* layout = image.layout.get();
    // Without a layout this check is skipped and the file is measured as colour.
    if (layout && layout->colour[0] == layout->colour[1] && layout->colour[1] == layout->colour[2]) {
        error = "'" + o.plate + "' has one colour channel: a grey plate shows no colour fringes to measure";
        return 1;
    }
    // The measurement is made on linear light, whatever the file holds.
    if (int code = toLinear(image, error); code != 0)
        return code;

    match::Plate plate;
    plate.frameWidth = image.width;
    plate.frameHeight = image.height;
    // The data window, where it lies in the frame; the rest of the frame
    // holds no picture.
    int x0 = 0, y0 = 0, x1 = image.width, y1 = image.height;
    std::string subsampling; // kept: the image and its layout are freed before it is printed
    if (layout) {
        const OIIO::ImageSpec& s = layout->spec;
        // Offsets of the data window from the display window's origin, clamped into the image. For
        // example, x = 100, full_x = 0 and width = 800 in a 1920-wide image give x0 = 100 and x1 =
        // 900; x1 is never below x0, so the plate width cannot go negative.
        x0 = std::clamp(s.x - s.full_x, 0, image.width);
        y0 = std::clamp(s.y - s.full_y, 0, image.height);
        x1 = std::clamp(s.x - s.full_x + s.width, x0, image.width);
        y1 = std::clamp(s.y - s.full_y + s.height, y0, image.height);
        subsampling = s.get_string_attribute("jpeg:subsampling");
        // The listed modes give a horizontal chroma step of 2, and only 4:2:0 gives a vertical
        // step of 2; a missing or other attribute gives 1.
        plate.chromaStepX = subsampling == "4:2:0" || subsampling == "4:2:2" || subsampling == "4:1:1" ? 2 : 1;
        plate.chromaStepY = subsampling == "4:2:0" ? 2 : 1;
    }
    plate.x = x0;
    plate.y = y0;
    plate.width = x1 - x0;
    plate.height = y1 - y0;
    // An explicit ratio wins, so num 4 over den 3 gives 1.333; otherwise a non-positive file
    // aspect falls back to square pixels.
    plate.pixelAspect = o.hasPar ? static_cast<double>(o.par.num) / o.par.den
                        : image.pixelAspect > 0 ? image.pixelAspect : 1;
    // Interleaved RGB with alpha dropped; a sample sits at (y * width + x) * 3 + c, with x and y
    // counted from the data window's corner.
    plate.rgb.resize(static_cast<size_t>(plate.width) * plate.height * 3);
    for (int y = 0; y < plate.height; ++y)
        for (int x = 0; x < plate.width; ++x) {
            const float* px = image.At(x + x0, y + y0);
            // Premultiplied colour is divided back so a soft edge of alpha
            // does not pass for an edge in the picture.
            const float a = image.premultiplied && px[3] > 0 ? px[3] : 1;
            for (int c = 0; c < 3; ++c)
                plate.rgb[(static_cast<size_t>(y) * plate.width + x) * 3 + c] = px[c] / a;
        }
    // The pixels are freed before measuring. layout came from this image and is cleared with it,
    // which is why subsampling was copied out earlier.
    image = Image{};
    layout = nullptr;

    match::Measurement m;
    // Measure's own message is kept, with the plate's name put in front of it.
    if (!match::Measure(plate, m, error)) {
        error = "cannot measure '" + o.plate + "': " + error;
        return 1;
    }
    std::printf("Measured %s (%d x %d, pixel aspect %g, linear values):\n%s", o.plate.c_str(), plate.frameWidth,
                plate.frameHeight, plate.pixelAspect, match::Describe(plate, m).c_str());
    if (plate.chromaStepX > 1 || plate.chromaStepY > 1)
        std::printf("Note: the plate keeps its colour at half resolution (JPEG %s), which blurs fringes; the "
                    "measurement is less precise than on a full-resolution plate\n",
                    subsampling.c_str());
    // Without saveLook, sets is left untouched.
    if (!o.saveLook)
        return 0;
    const match::MatchedLook look = match::LookFor(plate, m, o.neutralise);
    std::printf("The look %s: red %.3f px, blue %.3f px at the farthest corner",
                o.neutralise ? "moves the fringes back" : "makes", look.redCornerPx, look.blueCornerPx);
    // The spread is printed only when the look uses Dispersion.
    if (look.dispersion > 0)
        std::printf(", spread red %.2f px, blue %.2f px (Dispersion %.1f)", look.redSpreadPx, look.blueSpreadPx,
                    look.dispersion);
    std::printf("\n");
    for (const std::string& note : look.notes)
        std::printf("Note: %s\n", note.c_str());
    // The look's controls go to the front in their own order, ahead of any sets already in the
    // list.
    sets.insert(sets.begin(), look.controls.begin(), look.controls.end());
    return 0;
}

} // namespace prismatte::tool
