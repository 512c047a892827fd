/*
 * Plays the host side of After Effects smart rendering. PreRender sends PF_Cmd_SMART_PRE_RENDER
 * with a checkout callback that records which layer and rectangle each checkout id stands for.
 * SmartRender then sends the render command with callbacks that hand out views, or GPU uploads, of
 * those rectangles and the output world. Render splits the layer into shuffled tiles, runs a
 * pre-render and a render for each tile, and copies each result into one full frame. Pre-render
 * data, checkouts and pixel views live in the instance state from PreRender until
 * DisposePreRender, and injected faults can make a callback fail on demand.
 */
#include "host/instance_impl.h"

#include <algorithm>
#include <cstring>

namespace prismatte::host {

// Frees the effect's pre-render data through its own delete function, at most once because
// havePreRender is then cleared. It also forgets every checkout and view, so a later SmartRender
// cannot hand out a rectangle from an earlier request.
void Instance::Impl::DisposePreRender()
{
    if (havePreRender && preOut.pre_render_data && preOut.delete_pre_render_data_func)
        preOut.delete_pre_render_data_func(preOut.pre_render_data);
    havePreRender = false;
    preOut = PF_PreRenderOutput{};
    checkouts.clear();
    pixelViews.clear();
}

// Answers a checkout during pre-render. The configured fault for the input (index 0) or the map
// comes first. An index that is out of range or not a layer parameter gives PF_Err_INVALID_INDEX.
// Without the layer or without a request, the result stays zeroed but the id is still recorded,
// with an empty rectangle. Every call is logged, failing or not.
PF_Err Instance::Impl::CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                                     const PF_RenderRequest* request, A_long, A_long, A_u_long,
                                     PF_CheckoutResult* result)
{
    Impl* self = From(ref);
    HostLog::LayerCheckout entry{};
    entry.index = index;
    entry.id = checkout_id;
    if (request)
        entry.request = *request;
    PF_Err fault = index == 0 ? self->faults.inputLayerCheckoutError : self->faults.mapLayerCheckoutError;
    PF_CheckoutResult r{};
    if (!fault && (index < 0 || static_cast<std::size_t>(index) >= self->values.size() ||
                   self->values[static_cast<std::size_t>(index)].param_type != PF_Param_LAYER))
        fault = PF_Err_INVALID_INDEX;
    if (!fault) {
        bool isInput = index == 0;
        bool have = isInput ? self->haveInputLayer : self->haveMapLayer;
        if (have && request) {
            const Image& layer = isInput ? self->inputLayer : self->mapLayer;
            const Image* full = isInput ? self->inputFull : self->mapFull;
            r.max_result_rect = {0, 0, layer.width(), layer.height()};
            // The request is clipped to the layer: a request of 0,0,200,100 on a 150×80 layer
            // gives 0,0,150,80.
            r.result_rect = Intersect(request->rect, r.max_result_rect);
            r.par = self->in.pixel_aspect_ratio;
            // The full-resolution size may differ from the layer's; it is filled in only when
            // PreRender chose to report it.
            if (self->reportRefSize) {
                r.ref_width = full->width();
                r.ref_height = full->height();
            }
        }
        // A repeated checkout id replaces the earlier entry.
        self->checkouts[checkout_id] = Checkout{index, r.result_rect};
        if (result)
            *result = r;
    }
    entry.result = r;
    entry.err = fault;
    self->log.layerCheckouts.push_back(entry);
    return fault;
}

// Hands out the pixels of an earlier checkout. Id 0 selects the input's faults and every other id
// the map's, whatever layer the id was checked out for. An unknown id gives
// PF_Err_BAD_CALLBACK_PARAM, and an empty rectangle gives no error with *pixels null.
PF_Err Instance::Impl::CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels)
{
    Impl* self = From(ref);
    self->log.pixelCheckouts.push_back(checkout_id);
    *pixels = nullptr;
    PF_Err fault = checkout_id == 0 ? self->faults.inputPixelsError : self->faults.mapPixelsError;
    if (fault)
        return fault;
    if (checkout_id == 0 ? self->faults.inputPixelsNull : self->faults.mapPixelsNull)
        return PF_Err_NONE;
    auto it = self->checkouts.find(checkout_id);
    if (it == self->checkouts.end())
        return PF_Err_BAD_CALLBACK_PARAM;
    const PF_LRect& rect = it->second.rect;
    if (!(rect.right > rect.left && rect.bottom > rect.top))
        return PF_Err_NONE;
    Image& layer = it->second.index == 0 ? self->inputLayer : self->mapLayer;
    // A view of the checked-out part, as the host hands it out.
    PF_EffectWorld view = layer.def();
    // The view keeps the layer's row stride and starts at the rectangle's top-left pixel: if
    // StorageBytes gives 16 and left is 10, data is the top row plus 160 bytes.
    view.data = layer.Row(rect.top) + static_cast<std::size_t>(rect.left) * StorageBytes(layer.format());
    view.width = rect.right - rect.left;
    view.height = rect.bottom - rect.top;
    view.origin_x = rect.left;
    view.origin_y = rect.top;
    view.extent_hint = {0, 0, view.width, view.height};
    // Stored in pixelViews so the returned pointer stays valid until the next SmartRender or
    // DisposePreRender clears the map.
    self->pixelViews[checkout_id] = view;
    *pixels = &self->pixelViews[checkout_id];
    // In a GPU render the effect gets an uploaded copy instead. A failed upload leaves *pixels
    // null and reports out of memory.
    if (self->gpuRender) {
        GpuWorld* world = self->UploadView(layer, view);
        *pixels = world ? &world->def : nullptr;
        if (!world)
            return PF_Err_OUT_OF_MEMORY;
    }
    // Fault modes 1 and 2 zero the width or height of the map's world after it is built.
    if (checkout_id != 0 && self->faults.mapWorldEmpty == 1)
        (*pixels)->width = 0;
    if (checkout_id != 0 && self->faults.mapWorldEmpty == 2)
        (*pixels)->height = 0;
    // Counts checkouts held per id. CheckinLayerPixels counts down but never below zero, so an
    // extra check-in is only logged.
    self->pixelsHeld[checkout_id]++;
    return PF_Err_NONE;
}

PF_Err Instance::Impl::CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id)
{
    Impl* self = From(ref);
    self->log.pixelCheckins.push_back(checkout_id);
    auto held = self->pixelsHeld.find(checkout_id);
    if (held != self->pixelsHeld.end() && held->second > 0)
        held->second--;
    return PF_Err_NONE;
}

// Gives the GPU output world during a GPU render and the CPU output world otherwise, unless a
// fault asks for an error or a null world.
PF_Err Instance::Impl::CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** world)
{
    Impl* self = From(ref);
    self->log.outputCheckouts++;
    *world = nullptr;
    if (self->faults.outputCheckoutError)
        return self->faults.outputCheckoutError;
    if (!self->faults.outputWorldNull)
        *world = self->gpuRender ? &self->gpuOutput->def : &self->output.def();
    return PF_Err_NONE;
}


// Starts a new pre-render, disposing of the previous one's data first. The request asks for all
// four channels at the render format's bit depth. The effect may change output_request, and the
// changed request is what SmartRender later sends.
PF_Err Instance::PreRender(const PF_LRect& request, PreRenderResult* result)
{
    Impl& s = *impl_;
    s.DisposePreRender();
    s.PrepareLayers();
    PF_PreRenderCallbacks cb{Impl::CheckoutLayer};
    PF_PreRenderInput input{};
    input.output_request.rect = request;
    input.output_request.channel_mask = 0xF;
    input.bitdepth = BitDepth(s.RenderFormat());
    PF_PreRenderOutput output{};
    PF_PreRenderExtra extra{&input, &output, &cb};
    // With RefSize::Random the reference size is reported whenever Chance(3) returns false.
    s.reportRefSize = s.options.refSize == RefSize::Always || (s.options.refSize == RefSize::Random && !s.Chance(3));
    PF_Err err = s.Send(PF_Cmd_SMART_PRE_RENDER, nullptr, nullptr, &extra);
    // The host owns the pre-render data whatever the result.
    s.havePreRender = true;
    s.preOut = output;
    s.request = input.output_request;
    if (result) {
        result->err = err;
        result->request = input.output_request;
        result->output = output;
    }
    return err;
}

// Pre-renders the whole input layer, or an empty rectangle when there is no input.
PF_Err Instance::PreRender(PreRenderResult* result)
{
    Impl& s = *impl_;
    s.PrepareLayers();
    PF_LRect whole{0, 0, s.haveInputLayer ? s.inputLayer.width() : 0, s.haveInputLayer ? s.inputLayer.height() : 0};
    return PreRender(whole, result);
}

void* Instance::PreRenderData() const { return impl_->havePreRender ? impl_->preOut.pre_render_data : nullptr; }

void Instance::DisposePreRender() { impl_->DisposePreRender(); }

// Renders the result rectangle of the last pre-render. The output world has the rectangle's size
// and its origin at the rectangle's top-left, so a result of 10,20,50,60 gives a 40×40 world at
// origin 10,20. The command sent follows the gpu argument. The GPU output world, the uploads and
// the download follow gpuRender, which also needs a device and GPU data.
PF_Err Instance::SmartRender(Image* output, bool gpu, bool padded)
{
    Impl& s = *impl_;
    const PF_LRect& r = s.preOut.result_rect;
    // A rectangle with right below left or bottom below top gives an empty world instead of a
    // negative size.
    s.output = s.BlankWorld(s.RenderFormat(), std::max(0, r.right - r.left), std::max(0, r.bottom - r.top));
    s.output.def().origin_x = r.left;
    s.output.def().origin_y = r.top;
    s.output.def().pix_aspect_ratio = s.in.pixel_aspect_ratio;
    s.outputData = s.output.def().data;
    // Views handed out by an earlier render are dropped before new checkouts are made.
    s.pixelViews.clear();

    s.gpuRender = gpu && s.gpuDevice && s.gpuData;
    if (s.gpuRender) {
        // The GPU world is at least 1×1 even when the result rectangle is empty.
        s.gpuOutput = s.NewGpuWorld(std::max(1, s.output.width()), std::max(1, s.output.height()),
                                    s.in.pixel_aspect_ratio, false, false);
        if (!s.gpuOutput) {
            s.gpuRender = false;
            return PF_Err_OUT_OF_MEMORY;
        }
        s.gpuOutput->def.origin_x = r.left;
        s.gpuOutput->def.origin_y = r.top;
    }

    PF_SmartRenderCallbacks cb{Impl::CheckoutLayerPixels, Impl::CheckinLayerPixels, Impl::CheckoutOutput};
    PF_SmartRenderInput input{};
    input.output_request = s.request;
    input.bitdepth = BitDepth(s.RenderFormat());
    input.pre_render_data = s.havePreRender ? s.preOut.pre_render_data : nullptr;
    input.gpu_data = s.gpuData;
    input.what_gpu = s.gpuFramework;
    input.device_index = 0;
    PF_SmartRenderExtra extra{&input, &cb};
    PF_Err err = s.Send(gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, nullptr, nullptr, &extra);
    s.outputData = nullptr;
    // A failed download becomes PF_Err_INTERNAL_STRUCT_DAMAGED only when the effect itself
    // reported no error.
    if (s.gpuRender) {
        // The host synchronises before it reads what the effect enqueued.
        if (!s.DownloadOutput(s.RenderFormat(), &s.output) && !err)
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        s.FreeGpuWorlds();
        s.gpuRender = false;
    }
    if (output)
        *output = padded ? std::move(s.output) : Unpadded(std::move(s.output));
    s.output = Image();
    return err;
}

// Without randomTiles, or for an empty layer, one tile covers the layer. Otherwise each axis gets
// up to two cuts, giving a grid of up to nine tiles. The grid is shuffled so the effect meets the
// tiles in random order.
std::vector<PF_LRect> Instance::Impl::Tiles(int width, int height)
{
    if (!options.randomTiles || width < 1 || height < 1)
        return {PF_LRect{0, 0, width, height}};
    // Up to two cuts across each axis, at distinct places inside the layer.
    auto cuts = [this](int size) {
        std::vector<int> at{0, size};
        // The cut count is capped at size−1, so enough distinct positions exist: width 1 allows
        // none, and width 2 allows one, at 1.
        const int n = std::uniform_int_distribution<int>(0, std::min(2, size - 1))(rng);
        while (static_cast<int>(at.size()) < n + 2) {
            const int c = std::uniform_int_distribution<int>(1, size - 1)(rng);
            if (std::find(at.begin(), at.end(), c) == at.end())
                at.push_back(c);
        }
        std::sort(at.begin(), at.end());
        return at;
    };
    const std::vector<int> xs = cuts(width), ys = cuts(height);
    std::vector<PF_LRect> tiles;
    for (std::size_t j = 0; j + 1 < ys.size(); ++j)
        for (std::size_t i = 0; i + 1 < xs.size(); ++i)
            tiles.push_back(PF_LRect{xs[i], ys[j], xs[i + 1], ys[j + 1]});
    std::shuffle(tiles.begin(), tiles.end(), rng);
    return tiles;
}

// Premiere goes through the plain render command. Otherwise each tile gets its own pre-render,
// smart render and disposal, and the first error aborts the render and is returned. Padding is
// kept only for a single tile, because several tiles are copied row by row into a w×h frame. The
// GPU path is asked for whenever gpuData is set.
PF_Err Instance::Render(Image* output, bool padded)
{
    Impl& s = *impl_;
    if (s.app == HostApp::Premiere)
        return PremiereRender(output, padded);

    s.PrepareLayers();
    const int w = s.haveInputLayer ? s.inputLayer.width() : 0;
    const int h = s.haveInputLayer ? s.inputLayer.height() : 0;
    // Each tile's result rectangle may be smaller than its request: the rest stays empty.
    const std::vector<PF_LRect> tiles = s.Tiles(w, h);
    Image full;
    const std::size_t bytes = StorageBytes(s.RenderFormat());
    for (const PF_LRect& tile : tiles) {
        s.log.tileRequests.push_back(tile);
        PreRenderResult pre;
        PF_Err err = PreRender(tile, &pre);
        Image world;
        if (!err)
            err = SmartRender(&world, s.gpuData != nullptr, padded && tiles.size() == 1);
        DisposePreRender();
        if (err)
            return err;
        const PF_LayerDef& d = world.def();
        // One render of the whole layer is the frame itself.
        if (tiles.size() == 1 && d.origin_x == 0 && d.origin_y == 0 && world.width() == w && world.height() == h &&
            world.format() == s.RenderFormat()) {
            full = std::move(world);
            full.def().origin_x = full.def().origin_y = 0;
            break;
        }
        if (full.empty())
            full = Image(s.RenderFormat(), w, h);
        // Columns are clipped to the frame: a world at origin_x −5 and width 20 on a 10-wide frame
        // fills frame columns 0 to 10 from world column 5 onward.
        const int x0 = std::max(0, d.origin_x), x1 = std::min(w, d.origin_x + world.width());
        for (int y = 0; y < world.height() && x1 > x0; ++y) {
            const int ty = y + d.origin_y;
            if (ty >= 0 && ty < h)
                std::memcpy(full.Row(ty) + static_cast<std::size_t>(x0) * bytes,
                            world.Row(y) + static_cast<std::size_t>(x0 - d.origin_x) * bytes,
                            static_cast<std::size_t>(x1 - x0) * bytes);
        }
    }
    // If nothing filled the frame, as with a zero-size layer, the result is a blank w×h frame.
    if (full.empty())
        full = Image(s.RenderFormat(), w, h);
    full.def().pix_aspect_ratio = s.in.pixel_aspect_ratio;
    if (output)
        *output = std::move(full);
    return PF_Err_NONE;
}

} // namespace prismatte::host
