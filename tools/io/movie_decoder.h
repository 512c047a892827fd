// Video frames decoded straight through with FFmpeg's own libraries. A
// stream whose decoder holds frames back (B-frames, frame threads) gives its
// last frames only when it is drained at the end, which a reader that seeks
// or stops at the end of the packets never does.
#pragma once

#include <memory>
#include <string>

namespace prismatte::tool {

class MovieDecoder {
public:
    // The file's first video stream; null with error set when it has none
    // or no decoder for it.
    static std::unique_ptr<MovieDecoder> Open(const std::string& path, std::string& error);
    ~MovieDecoder();
    MovieDecoder(const MovieDecoder&) = delete;
    MovieDecoder& operator=(const MovieDecoder&) = delete;

    int width() const;
    int height() const;

    // Decodes the next frame in presentation order into rgba (four floats a
    // pixel, width x height): colour through 8 or 16-bit RGB(A) samples
    // scaled to 0..1, alpha 1 without alpha. False with error set at the end
    // of the stream or when decoding fails.
    bool Next(bool alpha, bool sixteenBits, float* rgba, std::string& error);

private:
    MovieDecoder();
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace prismatte::tool
