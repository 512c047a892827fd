#include "part.h"
/* café */
kernel void ShadeKernel() {}
kernel void GlowRowKernel() {}
kernel void GlowColKernel() {}
kernel void ConvertKernel() {}
