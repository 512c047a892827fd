#include "part.h"
#include <metal_stdlib>
  #  include "part.h"
#include "part.h" // again
kernel void ShadeKernel() {}
kernel void GlowRowKernel() {}
kernel void GlowColKernel() {}
kernel void ConvertKernel() {}
