// Reading a movie's frames in order, as a sequence render asks for them.
#pragma once

#include <memory>
#include <string>

#include <OpenImageIO/imageio.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {

// A movie's frames read straight through, one open reader for them all:
// frames are asked for in increasing order, and those between are decoded
// and dropped (a frame asked for again reopens the movie). Not for use by
// two threads at once.
class MovieReader {
public:
    explicit MovieReader(std::string path);
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // Reads frame index (counted from 0) as ReadImage reads a subimage.
    bool Read(int index, Image& image, std::string& error);

private:
    bool Open(int index, std::string& error);

    std::string path_;
    std::unique_ptr<OIIO::ImageInput> in_;
    // Video through FFmpeg is decoded by its own libraries, to the end.
    std::unique_ptr<class MovieDecoder> video_;
    std::shared_ptr<FileLayout> layout_;
    int frames_ = 0;
    int next_ = 0; // the frame the open reader decodes next
};

} // namespace prismatte::tool
