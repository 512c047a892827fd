#include "tools/sequence/frame_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenEXR/openexr.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {
namespace {

// The OpenEXR core context of one file, closed on every way out.
class ExrFile {
public:
    explicit ExrFile(const std::string& path)
    {
        exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
        // A broken file is an answer here, not a message.
        init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char*) {};
        ok_ = exr_start_read(&ctx_, path.c_str(), &init) == EXR_ERR_SUCCESS;
    }
    ~ExrFile()
    {
        if (ctx_)
            exr_finish(&ctx_);
    }
    ExrFile(const ExrFile&) = delete;
    ExrFile& operator=(const ExrFile&) = delete;

    bool ok() const { return ok_; }
    exr_const_context_t get() const { return ctx_; }

private:
    exr_context_t ctx_ = nullptr;
    bool ok_ = false;
};

// Every chunk of a scanline part, by its first line; false when one cannot
// be found through the table or its header is not the one asked for.
bool ScanlineChunks(exr_const_context_t ctx, std::vector<exr_chunk_info_t>& chunks)
{
    exr_attr_box2i_t dw{};
    int32_t lines = 0;
    if (exr_get_data_window(ctx, 0, &dw) != EXR_ERR_SUCCESS ||
        exr_get_scanlines_per_chunk(ctx, 0, &lines) != EXR_ERR_SUCCESS || lines <= 0)
        return false;
    for (int64_t y = dw.min.y; y <= dw.max.y; y += lines) {
        exr_chunk_info_t c{};
        if (exr_read_scanline_chunk_info(ctx, 0, static_cast<int>(y), &c) != EXR_ERR_SUCCESS)
            return false;
        chunks.push_back(c);
    }
    return true;
}

// Every tile of every level of a tiled part.
bool TileChunks(exr_const_context_t ctx, std::vector<exr_chunk_info_t>& chunks)
{
    uint32_t tw = 0, th = 0;
    exr_tile_level_mode_t mode{};
    exr_tile_round_mode_t round{};
    int32_t levelsX = 0, levelsY = 0;
    if (exr_get_tile_descriptor(ctx, 0, &tw, &th, &mode, &round) != EXR_ERR_SUCCESS ||
        exr_get_tile_levels(ctx, 0, &levelsX, &levelsY) != EXR_ERR_SUCCESS)
        return false;
    for (int ly = 0; ly < levelsY; ++ly)
        for (int lx = 0; lx < levelsX; ++lx) {
            if (mode != EXR_TILE_RIPMAP_LEVELS && lx != ly)
                continue;
            int32_t w = 0, h = 0, tileW = 0, tileH = 0;
            if (exr_get_level_sizes(ctx, 0, lx, ly, &w, &h) != EXR_ERR_SUCCESS ||
                exr_get_tile_sizes(ctx, 0, lx, ly, &tileW, &tileH) != EXR_ERR_SUCCESS || tileW <= 0 ||
                tileH <= 0)
                return false;
            for (int ty = 0; ty * int64_t{tileH} < h; ++ty)
                for (int tx = 0; tx * int64_t{tileW} < w; ++tx) {
                    exr_chunk_info_t c{};
                    if (exr_read_tile_chunk_info(ctx, 0, tx, ty, lx, ly, &c) != EXR_ERR_SUCCESS)
                        return false;
                    chunks.push_back(c);
                }
        }
    return true;
}

// Reads and decodes one chunk whole: its data is all there and, compressed,
// unpacks to the size it must have. planes is scratch, kept between chunks.
bool Decodes(exr_const_context_t ctx, const exr_chunk_info_t& c, std::vector<std::vector<uint8_t>>& planes)
{
    exr_decode_pipeline_t decode = EXR_DECODE_PIPELINE_INITIALIZER;
    if (exr_decoding_initialize(ctx, 0, &c, &decode) != EXR_ERR_SUCCESS) {
        exr_decoding_destroy(ctx, &decode);
        return false;
    }
    planes.resize(std::max(planes.size(), static_cast<size_t>(std::max<int16_t>(decode.channel_count, 0))));
    for (int16_t i = 0; i < decode.channel_count; ++i) {
        exr_coding_channel_info_t& ch = decode.channels[i];
        const size_t bytes = static_cast<size_t>(ch.bytes_per_element);
        if (ch.width <= 0 || ch.height <= 0 || bytes == 0)
            continue;
        std::vector<uint8_t>& plane = planes[static_cast<size_t>(i)];
        plane.resize(std::max(plane.size(), static_cast<size_t>(ch.width) * static_cast<size_t>(ch.height) * bytes));
        ch.decode_to_ptr = plane.data();
        ch.user_pixel_stride = static_cast<int32_t>(bytes);
        ch.user_line_stride = static_cast<int32_t>(static_cast<size_t>(ch.width) * bytes);
        ch.user_bytes_per_element = ch.bytes_per_element;
        ch.user_data_type = ch.data_type;
    }
    const bool ok = exr_decoding_choose_default_routines(ctx, 0, &decode) == EXR_ERR_SUCCESS &&
                    exr_decoding_run(ctx, 0, &decode) == EXR_ERR_SUCCESS;
    exr_decoding_destroy(ctx, &decode);
    return ok;
}

// Every chunk decoded, on as many threads as there are cores: a chunk
// overwritten anywhere in the file no longer unpacks. The library reads one
// file from several threads at once, each with its own pipeline.
bool AllDecode(exr_const_context_t ctx, const std::vector<exr_chunk_info_t>& chunks)
{
    const size_t threads = std::min<size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u), chunks.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> broken{false};
    auto work = [&] {
        std::vector<std::vector<uint8_t>> planes;
        while (!broken.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1);
            if (i >= chunks.size())
                return;
            if (!Decodes(ctx, chunks[i], planes))
                broken = true;
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    return !broken.load();
}

// The chunk table as the file holds it, for a file of one part that is not
// deep (plain false otherwise). The reader rebuilds a table whose entries it
// finds wrong by walking the chunks, and reads such a file without a word:
// only the entries themselves show that the writer never finished it.
bool StoredTable(int fd, uint64_t fileSize, size_t count, std::vector<uint64_t>& table, bool& plain)
{
    auto read = [&](std::vector<unsigned char>& buf, uint64_t at, size_t n) {
        buf.resize(n);
        return at <= fileSize && n <= fileSize - at &&
               pread(fd, buf.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    auto le = [](const unsigned char* p, int bytes) {
        uint64_t v = 0;
        for (int b = bytes - 1; b >= 0; --b)
            v = v << 8 | p[b];
        return v;
    };
    // The header: magic number, version and flags, then attributes (name,
    // type, size, value) up to an empty name. Headers are small, but one may
    // carry a preview or a long history; it is read in growing steps.
    std::vector<unsigned char> head;
    uint64_t end = 0;
    for (size_t want = 64 * 1024; end == 0; want *= 4) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(want, fileSize));
        if (n < 8 || !read(head, 0, n) || le(head.data(), 4) != 20000630u)
            return false;
        plain = (le(head.data() + 4, 4) & 0x1800) == 0; // neither multi-part nor deep
        if (!plain)
            return true;
        auto zero = [&](size_t from) {
            const auto it = std::find(head.begin() + static_cast<long>(std::min(from, n)), head.end(), 0);
            return static_cast<size_t>(it - head.begin());
        };
        uint64_t pos = 8;
        while (pos < n && head[pos] != 0) {
            const size_t type = zero(zero(pos) + 1);
            if (type + 5 > n)
                break;
            pos = type + 5 + le(&head[type + 1], 4);
        }
        if (pos < n && head[pos] == 0)
            end = pos + 1;
        else if (n == fileSize)
            return false;
    }
    std::vector<unsigned char> raw;
    if (!read(raw, end, count * 8))
        return false;
    table.resize(count);
    for (size_t i = 0; i < count; ++i)
        table[i] = le(&raw[i * 8], 8);
    return true;
}

} // namespace

ExrChunks CheckExrChunks(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ExrChunks::Broken;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    ExrFile file(path);
    if (!file.ok())
        return ExrChunks::Broken;
    exr_const_context_t ctx = file.get();
    int parts = 0;
    exr_storage_t storage{};
    int32_t count = 0;
    if (exr_get_count(ctx, &parts) != EXR_ERR_SUCCESS || parts <= 0 ||
        exr_get_storage(ctx, 0, &storage) != EXR_ERR_SUCCESS || exr_get_chunk_count(ctx, 0, &count) != EXR_ERR_SUCCESS ||
        count <= 0)
        return ExrChunks::Broken;
    // We write one part of flat pixels; other files are read whole.
    if (parts != 1 || (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED))
        return ExrChunks::Unsure;
    std::vector<exr_chunk_info_t> chunks;
    if (!(storage == EXR_STORAGE_TILED ? TileChunks(ctx, chunks) : ScanlineChunks(ctx, chunks)) ||
        chunks.size() != static_cast<size_t>(count))
        return ExrChunks::Broken;

    // Every chunk where the stored table says, just past its own header (a
    // scanline chunk's line and size, a tile's place, level and size).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ExrChunks::Broken;
    std::vector<uint64_t> table;
    bool plain = false;
    const bool stored = StoredTable(fd, fileSize, chunks.size(), table, plain);
    close(fd);
    if (stored && !plain)
        return ExrChunks::Unsure;
    const uint64_t leader = storage == EXR_STORAGE_TILED ? 20 : 8;
    for (const exr_chunk_info_t& c : chunks)
        if (!stored || c.idx < 0 || static_cast<size_t>(c.idx) >= table.size() ||
            table[static_cast<size_t>(c.idx)] + leader != c.data_offset)
            return ExrChunks::Broken;

    // Every chunk inside the file, and no two sharing bytes.
    std::sort(chunks.begin(), chunks.end(),
              [](const exr_chunk_info_t& a, const exr_chunk_info_t& b) { return a.data_offset < b.data_offset; });
    for (size_t i = 0; i < chunks.size(); ++i) {
        const exr_chunk_info_t& c = chunks[i];
        if (c.packed_size == 0 || c.data_offset > fileSize || c.packed_size > fileSize - c.data_offset)
            return ExrChunks::Broken;
        if (i + 1 < chunks.size() && c.data_offset + c.packed_size > chunks[i + 1].data_offset)
            return ExrChunks::Broken;
    }
    return AllDecode(ctx, chunks) ? ExrChunks::Whole : ExrChunks::Broken;
}

bool SameForm(const OIIO::ImageSpec& a, const OIIO::ImageSpec& b)
{
    if (a.width != b.width || a.height != b.height || a.x != b.x || a.y != b.y || a.full_x != b.full_x ||
        a.full_y != b.full_y || a.full_width != b.full_width || a.full_height != b.full_height ||
        a.nchannels != b.nchannels || a.channelnames != b.channelnames)
        return false;
    for (int c = 0; c < a.nchannels; ++c)
        if (a.channelformat(c) != b.channelformat(c))
            return false;
    return true;
}

std::string DescribeForm(const OIIO::ImageSpec& spec)
{
    std::string text = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    if (spec.x != spec.full_x || spec.y != spec.full_y || spec.width != spec.full_width ||
        spec.height != spec.full_height)
        text += " at " + std::to_string(spec.x) + "," + std::to_string(spec.y) + " in " +
                std::to_string(spec.full_width) + "x" + std::to_string(spec.full_height);
    std::string types;
    for (int c = 0; c < spec.nchannels; ++c) {
        text += (c ? "," : " ") + (c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c] : "?");
        const std::string t = spec.channelformat(c).c_str();
        if (types.empty() || (types != t && types.find(t) == std::string::npos))
            types += (types.empty() ? "" : "/") + t;
    }
    return text + " " + types;
}

bool FrameComplete(const std::string& path, const FrameForms& forms)
{
    std::string error;
    // The header through the reader every frame goes through: a regular
    // file, an image of a size and kind it takes, of this render's form.
    Image header;
    if (!ReadImageLayout(path, header, error))
        return false;
    if (!forms.empty() && std::none_of(forms.begin(), forms.end(), [&](const OIIO::ImageSpec& f) {
            return SameForm(header.layout->spec, f);
        }))
        return false;
    if (OutputFormat(path) == "openexr") {
        const ExrChunks chunks = CheckExrChunks(path);
        if (chunks != ExrChunks::Unsure)
            return chunks == ExrChunks::Whole;
    }
    Image image;
    return ReadImage(path, image, error) && OtherPartsComplete(path);
}

} // namespace prismatte::tool
