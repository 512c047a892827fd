#include "part.h"
#include "nothere.h"
kernel void ShadeKernel() {}
kernel void GlowRowKernel() {}
kernel void GlowColKernel() {}
kernel void ConvertKernel() {}
