#include "part.h"
kernel void ShadeKernel() {}
kernel void GlowRowKernel() {}
kernel void GlowColKernel() {}
void ConvertKernel() {}
