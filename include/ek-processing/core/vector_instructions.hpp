#pragma once

// Hot loops compiled twice: the build targets plain x86-64, whose vectors are 16 bytes wide, and a loop written once
// as an always-inlined body is also compiled for AVX2, taken where the processor has it. A few loops have a third
// copy written for AVX-512 (with its 256-bit forms and mask registers), taken where the processor has that. Both copies
// compute the same results: the bodies use integer arithmetic and single IEEE operations only, and AVX2 alone brings no
// fused multiply-add.

#if defined(__x86_64__) && defined(__GNUC__)
#define EK_HAS_AVX2_VARIANTS 1
// On the copy of a function meant for processors with AVX2.
#define EK_TARGET_AVX2 __attribute__((target("avx2")))
#define EK_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl,popcnt")))
#else
#define EK_HAS_AVX2_VARIANTS 0
#define EK_TARGET_AVX2
#define EK_TARGET_AVX512
#endif

namespace ek {

// Whether this processor runs the AVX2 copies.
inline bool hasAvx2() noexcept {
#if EK_HAS_AVX2_VARIANTS
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

// Whether this processor runs the AVX-512 copies.
inline bool hasAvx512() noexcept {
#if EK_HAS_AVX2_VARIANTS
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
#else
    return false;
#endif
}

} // namespace ek
