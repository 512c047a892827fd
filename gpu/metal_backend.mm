// The Metal backend. Built with manual reference counting: every object made
// here with new/alloc is released here; temporaries live in the call's pool.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <new>

#include "gpu/dispatch.h"
#include "gpu/metal_backend.h"
#include "kernels/kernel_texts.h"

namespace gpu {
namespace {

struct MetalPipelines {
    id<MTLComputePipelineState> shade;
    id<MTLComputePipelineState> glowRow;
    id<MTLComputePipelineState> glowCol;
    id<MTLComputePipelineState> convert;
};

id<MTLComputePipelineState> Pipeline(id<MTLDevice> device, id<MTLLibrary> library, NSString* name)
{
    id<MTLFunction> function = [library newFunctionWithName:name];
    if (!function)
        return nil;
    NSError* error = nil;
    id<MTLComputePipelineState> state = [device newComputePipelineStateWithFunction:function error:&error];
    [function release];
    return state;
}

void Dispatch(id<MTLComputeCommandEncoder> encoder, id<MTLComputePipelineState> pipeline, int32_t width,
              int32_t height)
{
    Threadgroups g = MetalThreadgroups(pipeline.threadExecutionWidth, pipeline.maxTotalThreadsPerThreadgroup,
                                       width, height);
    [encoder setComputePipelineState:pipeline];
    if (g.groupsX == 0 || g.groupsY == 0)
        return;
    [encoder dispatchThreadgroups:MTLSizeMake(g.groupsX, g.groupsY, 1)
            threadsPerThreadgroup:MTLSizeMake(g.threadsX, g.threadsY, 1)];
}

bool Finish(id<MTLCommandBuffer> commands, id<MTLComputeCommandEncoder> encoder)
{
    [encoder endEncoding];
    [commands commit];
    [commands waitUntilCompleted];
    return commands.status == MTLCommandBufferStatusCompleted;
}

} // namespace

void* MetalSetup(void* device)
{
    @autoreleasepool {
        id<MTLDevice> dev = (id<MTLDevice>)device;
        if (!dev)
            return nullptr;
        MTLCompileOptions* options = [[MTLCompileOptions alloc] init];
        options.fastMathEnabled = YES;
        NSString* source = [[NSString alloc] initWithUTF8String:kPrismatteMetal];
        NSError* error = nil;
        id<MTLLibrary> library = [dev newLibraryWithSource:source options:options error:&error];
        MetalPipelines* record = nullptr;
        if (library)
            record = new (std::nothrow) MetalPipelines{nil, nil, nil, nil};
        if (record) {
            record->shade = Pipeline(dev, library, @"ShadeKernel");
            record->glowRow = Pipeline(dev, library, @"GlowRowKernel");
            record->glowCol = Pipeline(dev, library, @"GlowColKernel");
            record->convert = Pipeline(dev, library, @"ConvertKernel");
            if (!record->shade || !record->glowRow || !record->glowCol || !record->convert) {
                MetalSetdown(record);
                record = nullptr;
            }
        }
        [library release];
        [options release];
        [source release];
        return record;
    }
}

void MetalSetdown(void* record)
{
    auto* r = static_cast<MetalPipelines*>(record);
    if (!r)
        return;
    [r->convert release];
    [r->glowCol release];
    [r->glowRow release];
    [r->shade release];
    delete r;
}

bool MetalRender(void* record, void* queue, void* src, void* map, void* dst, void* tmp,
                 const prismatte::KParams& p)
{
    auto* r = static_cast<MetalPipelines*>(record);
    if (!r || !queue)
        return false;
    @autoreleasepool {
        id<MTLBuffer> bSrc = [(id<MTLBuffer>)src retain];
        id<MTLBuffer> bMap = [(id<MTLBuffer>)map retain];
        id<MTLBuffer> bDst = [(id<MTLBuffer>)dst retain];
        id<MTLBuffer> bTmp = [(id<MTLBuffer>)tmp retain];
        bool ok = false;
        id<MTLCommandBuffer> commands = [(id<MTLCommandQueue>)queue commandBuffer];
        id<MTLComputeCommandEncoder> encoder = commands ? [commands computeCommandEncoder] : nil;
        if (encoder) {
            [encoder setBuffer:bSrc offset:0 atIndex:0];
            [encoder setBuffer:bMap offset:0 atIndex:1];
            [encoder setBuffer:bDst offset:0 atIndex:2];
            [encoder setBytes:&p length:sizeof(p) atIndex:3];
            Dispatch(encoder, r->shade, p.dstW, p.dstH);
            if (GlowRuns(p, bTmp != nil)) {
                // Each glow pass reads its input at neighbouring pixels.
                [encoder memoryBarrierWithScope:MTLBarrierScopeBuffers];
                [encoder setBuffer:bSrc offset:0 atIndex:0];
                [encoder setBuffer:bDst offset:0 atIndex:1];
                [encoder setBuffer:bTmp offset:0 atIndex:2];
                [encoder setBytes:&p length:sizeof(p) atIndex:3];
                Dispatch(encoder, r->glowRow, p.dstW, p.dstH);
                [encoder memoryBarrierWithScope:MTLBarrierScopeBuffers];
                [encoder setBuffer:bTmp offset:0 atIndex:0];
                [encoder setBuffer:bDst offset:0 atIndex:1];
                [encoder setBytes:&p length:sizeof(p) atIndex:2];
                Dispatch(encoder, r->glowCol, p.dstW, p.dstH);
            }
            ok = Finish(commands, encoder);
        }
        [bTmp release];
        [bDst release];
        [bMap release];
        [bSrc release];
        return ok;
    }
}

bool MetalConvert(void* record, void* queue, void* in, void* out, const prismatte::ConvertParams& c)
{
    auto* r = static_cast<MetalPipelines*>(record);
    if (!r || !queue)
        return false;
    @autoreleasepool {
        id<MTLCommandBuffer> commands = [(id<MTLCommandQueue>)queue commandBuffer];
        id<MTLComputeCommandEncoder> encoder = commands ? [commands computeCommandEncoder] : nil;
        if (!encoder)
            return false;
        [encoder setBuffer:(id<MTLBuffer>)in offset:0 atIndex:0];
        [encoder setBuffer:(id<MTLBuffer>)out offset:0 atIndex:1];
        [encoder setBytes:&c length:sizeof(c) atIndex:2];
        Dispatch(encoder, r->convert, c.width, c.height);
        return Finish(commands, encoder);
    }
}

bool MetalCopy(void* record, void* queue, void* in, void* out, const CopyRegion& r)
{
    if (!record || !queue || !CopyFits(r))
        return false;
    @autoreleasepool {
        id<MTLCommandBuffer> commands = [(id<MTLCommandQueue>)queue commandBuffer];
        id<MTLBlitCommandEncoder> blit = commands ? [commands blitCommandEncoder] : nil;
        if (!blit)
            return false;
        for (int row = 0; row < r.height; ++row) {
            const RowCopy c = CopyRow(r, row);
            [blit copyFromBuffer:(id<MTLBuffer>)in
                    sourceOffset:c.from
                        toBuffer:(id<MTLBuffer>)out
               destinationOffset:c.to
                            size:c.bytes];
        }
        [blit endEncoding];
        [commands commit];
        [commands waitUntilCompleted];
        return commands.status == MTLCommandBufferStatusCompleted;
    }
}

} // namespace gpu
