/*
 * Serves a movie's frames to a caller that asks for them in increasing order, keeping one reader
 * open. Open (re)opens the file through OpenInput and, for movies read by FFmpeg, also a
 * MovieDecoder whose size must match the reader's spec. Read reopens when asked for an earlier
 * frame. It then either decodes forward with MovieDecoder or steps through the OpenImageIO reader.
 * A failure resets the reader, so the next call starts over.
 */
#include "tools/io/movie_reader.h"

#include <utility>
#include <vector>

#include <OpenImageIO/strutil.h>

#include "tools/io/channel_layout.h"
#include "tools/io/file_names.h"
#include "tools/io/image_read.h"
#include "tools/io/movie_decoder.h"

namespace prismatte::tool {

MovieReader::MovieReader(std::string path) : path_(std::move(path)) {}
MovieReader::~MovieReader() = default;

bool MovieReader::Open(int index, std::string& error)
{
    bool movie = false;
    // Cleared first, so a failed reopen leaves nothing from the previous opening.
    video_.reset();
    layout_.reset();
    in_ = OpenInput(path_, error, 0, &movie, &frames_);
    next_ = 0;
    if (in_ && !movie) {
        error = "cannot read frame " + std::to_string(index + 1) + " of " + Quoted(path_) + ": it is not a movie";
        in_.reset();
    }
    if (!in_)
        return false;
    // Only video read by FFmpeg goes through MovieDecoder; its layout is built once here and
    // shared by every frame's Image.
    if (OIIO::Strutil::istarts_with(in_->format_name(), "FFmpeg")) {
        std::string why;
        video_ = MovieDecoder::Open(path_, why);
        if (!video_ || video_->width() != in_->spec().width || video_->height() != in_->spec().height) {
            error = "cannot read " + Quoted(path_) + ": " + (video_ ? "its video is not the size it states" : why);
            in_.reset();
            video_.reset();
            return false;
        }
        layout_ = std::make_shared<FileLayout>(MapChannels(in_->spec()));
        layout_->spec = in_->spec();
        layout_->format = in_->format_name();
    }
    return true;
}

bool MovieReader::Read(int index, Image& image, std::string& error)
{
    // Asking for frame 3 after frame 5 was read (next_ is 6) reopens the movie and decodes from
    // frame 0.
    if ((!in_ || index < next_) && !Open(index, error))
        return false;
    const std::string what = "frame " + std::to_string(index + 1) + " of " + Quoted(path_);
    if (index < 0 || index >= frames_) {
        error = "cannot read " + what + ": the movie has " + std::to_string(frames_) + " frame" +
                (frames_ == 1 ? "" : "s");
        return false;
    }
    if (video_) {
        const OIIO::ImageSpec& spec = layout_->spec;
        FillHeader(spec, *layout_, image);
        image.movie = true;
        image.frames = frames_;
        image.layout = layout_;
        image.rgba.resize(static_cast<size_t>(spec.width) * spec.height * 4);
        // Samples are 16-bit unless the header chose 8-bit; each Next overwrites rgba, so after
        // the loop it holds frame index.
        const bool alpha = layout_->alpha >= 0, sixteen = image.sampleType != SampleType::UInt8;
        std::string why;
        for (; next_ <= index; ++next_)
            if (!video_->Next(alpha, sixteen, image.rgba.data(), why)) {
                error = "cannot read frame " + std::to_string(next_ + 1) + " of " + Quoted(path_) + ": " + why;
                in_.reset();
                video_.reset();
                return false;
            }
        return true;
    }
    // Other movies (an animated GIF) through their reader, in order too:
    // the frames before the one asked for are decoded and dropped.
    std::vector<unsigned char> row;
    // One native scanline of each frame before index is read and dropped, moving the reader
    // through those frames in order.
    for (; next_ < index; ++next_) {
        row.resize(in_->spec(next_, 0).scanline_bytes(true));
        if (!in_->read_native_scanline(next_, 0, in_->spec(next_, 0).y, 0, row.data())) {
            error = "cannot read frame " + std::to_string(next_ + 1) + " of " + Quoted(path_) + ": " + in_->geterror();
            in_.reset();
            return false;
        }
    }
    if (!in_->seek_subimage(index, 0)) {
        error = "cannot read " + what + ": " + in_->geterror();
        in_.reset();
        return false;
    }
    if (!ReadOpen(*in_, path_, what, true, frames_, image, error)) {
        in_.reset();
        return false;
    }
    next_ = index + 1;
    return true;
}

} // namespace prismatte::tool
