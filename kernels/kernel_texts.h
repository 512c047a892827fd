/* The kernel sources the GPU paths compile at device set-up: each is one
   NUL-terminated 7-bit ASCII text, the dialect file with the parameter and
   shade headers inlined, generated at build time. */
#ifndef PRISMATTE_KERNEL_TEXTS_H
#define PRISMATTE_KERNEL_TEXTS_H

extern const char kPrismatteCL[];
extern const char kPrismatteMetal[];

#endif
