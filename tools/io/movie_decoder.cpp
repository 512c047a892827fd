/*
 * Decodes one video stream with libavformat and libavcodec and turns each frame into float RGBA.
 * Open finds the best video stream and builds and opens its decoder, keeping every FFmpeg object
 * in State, which frees them together. Next runs the send/receive loop: it reads packets until the
 * decoder yields a frame, and at the end of the input it sends a null packet once so that
 * held-back frames come out. Each frame is then converted by swscale to packed 8 or 16-bit RGB(A)
 * and spread into four floats a pixel.
 */
#include "tools/io/movie_decoder.h"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace prismatte::tool {
namespace {

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

// Owns every FFmpeg object of one decoder; the free calls accept null, so a State left half-filled
// by a failed Open is released as well.
struct MovieDecoder::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scale = nullptr;
    int stream = -1;
    bool draining = false; // every packet sent; the decoder gives what it holds
    // Packed converted pixels of the latest frame, reused between calls; a row is w * channels *
    // bytes, so a 1920-wide RGBA 16-bit frame gives 15360 bytes a row.
    std::vector<uint8_t> samples;

    ~State()
    {
        sws_freeContext(scale);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

MovieDecoder::MovieDecoder() : s_(std::make_unique<State>()) {}
MovieDecoder::~MovieDecoder() = default;

std::unique_ptr<MovieDecoder> MovieDecoder::Open(const std::string& path, std::string& error)
{
    // Built with new rather than make_unique because the constructor is private.
    std::unique_ptr<MovieDecoder> d(new MovieDecoder);
    State& s = *d->s_;
    // "file:" keeps the name a name: no other protocol, whatever it holds.
    const std::string url = "file:" + path;
    int r = avformat_open_input(&s.format, url.c_str(), nullptr, nullptr);
    if (r >= 0)
        r = avformat_find_stream_info(s.format, nullptr);
    const AVCodec* codec = nullptr;
    if (r >= 0)
        r = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (r < 0 || !codec) {
        error = r < 0 ? AvError(r) : "no decoder for its video";
        return nullptr;
    }
    // On success av_find_best_stream returns the chosen stream's index.
    s.stream = r;
    s.codec = avcodec_alloc_context3(codec);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.codec || !s.packet || !s.frame) {
        error = "out of memory";
        return nullptr;
    }
    r = avcodec_parameters_to_context(s.codec, s.format->streams[s.stream]->codecpar);
    if (r >= 0) {
        s.codec->thread_count = 0; // as many as the machine has
        r = avcodec_open2(s.codec, codec, nullptr);
    }
    if (r < 0) {
        error = AvError(r);
        return nullptr;
    }
    return d;
}

int MovieDecoder::width() const { return s_->codec->width; }
int MovieDecoder::height() const { return s_->codec->height; }

bool MovieDecoder::Next(bool alpha, bool sixteenBits, float* rgba, std::string& error)
{
    State& s = *s_;
    for (;;) {
        // A frame the decoder already holds is taken first; EAGAIN means it needs more packets,
        // and EOF means it was drained and holds no more.
        int r = avcodec_receive_frame(s.codec, s.frame);
        if (r == 0)
            break;
        if (r == AVERROR_EOF) {
            error = "the video ends here";
            return false;
        }
        if (r != AVERROR(EAGAIN)) {
            error = AvError(r);
            return false;
        }
        r = av_read_frame(s.format, s.packet);
        // Besides EOF, a failed read while the I/O context reports end of file is also treated as
        // the end of the packets.
        if (r == AVERROR_EOF || (r < 0 && s.format->pb && avio_feof(s.format->pb))) {
            // The decoder is drained only once; after that it says EOF.
            if (!s.draining && (r = avcodec_send_packet(s.codec, nullptr)) < 0) {
                error = AvError(r);
                return false;
            }
            s.draining = true;
            // The next receive then yields the frames held back, and finally EOF.
            continue;
        }
        if (r < 0) {
            error = AvError(r);
            return false;
        }
        // Packets of other streams are dropped unsent; for them r keeps the read's zero result, so
        // they pass the check below.
        if (s.packet->stream_index == s.stream)
            r = avcodec_send_packet(s.codec, s.packet);
        av_packet_unref(s.packet);
        // A corrupt packet or an EAGAIN is passed over, and decoding goes on with the next packet.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
            error = AvError(r);
            return false;
        }
    }

    const int w = s.codec->width, h = s.codec->height;
    // A frame of another size would not fit the caller's buffer, which is sized from width() and
    // height().
    if (s.frame->width != w || s.frame->height != h) {
        av_frame_unref(s.frame);
        error = "the video changes its size";
        return false;
    }
    const AVPixelFormat to = sixteenBits ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                         : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
    // Reuses the scaler while the source format, size and target stay the same; it is null when
    // the conversion cannot be set up, which the check below catches.
    s.scale = sws_getCachedContext(s.scale, w, h, static_cast<AVPixelFormat>(s.frame->format), w, h, to,
                                   SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int channels = alpha ? 4 : 3;
    const int bytes = sixteenBits ? 2 : 1;
    const int stride = w * channels * bytes;
    s.samples.resize(static_cast<size_t>(stride) * h);
    uint8_t* planes[4] = {s.samples.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    // sws_scale returns the number of output rows, so anything but h means the frame was not fully
    // converted.
    const bool converted =
        s.scale && sws_scale(s.scale, s.frame->data, s.frame->linesize, 0, h, planes, strides) == h;
    // Unreferenced before the check, so the frame is released on both paths.
    av_frame_unref(s.frame);
    if (!converted) {
        error = "cannot convert its pixels to RGB";
        return false;
    }
    // An 8-bit 255 maps to 1.0, and a 16-bit 32768 maps to about 0.5.
    const float scale = sixteenBits ? 1.0f / 65535 : 1.0f / 255;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t at = static_cast<size_t>(y) * w + x;
            float* p = rgba + at * 4;
            // With three channels the loop stops at c == 3 and writes alpha 1; with four, every
            // channel is read.
            for (int c = 0; c < 4; ++c) {
                if (c == channels) {
                    p[3] = 1.0f;
                    break;
                }
                const size_t i = (at * channels + c) * bytes;
                const unsigned v =
                    sixteenBits ? *reinterpret_cast<const uint16_t*>(&s.samples[i]) : s.samples[i];
                p[c] = static_cast<float>(v) * scale;
            }
        }
    return true;
}

} // namespace prismatte::tool
