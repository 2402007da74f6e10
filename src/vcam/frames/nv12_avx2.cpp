// The vector forms of the NV12 conversion. The file is built without
// -mavx2: only the kernels carry their targets, so the rest of the program
// runs on any x86-64 and the forms are chosen at run time.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "vcam/frames/nv12.h"

#pragma GCC push_options
#pragma GCC target("avx2")
namespace odb::vcam::avx2_kernel {
#define ODB_NV12_VNNI 0
#include "vcam/frames/nv12_kernel.inc"
#undef ODB_NV12_VNNI
}  // namespace odb::vcam::avx2_kernel
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")
namespace odb::vcam::avx_vnni_kernel {
#define ODB_NV12_VNNI 1
#include "vcam/frames/nv12_kernel.inc"
#undef ODB_NV12_VNNI
}  // namespace odb::vcam::avx_vnni_kernel
#pragma GCC pop_options

namespace odb::vcam {

void rgba_to_nv12_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    avx2_kernel::convert(rgba, width, height, out);
}

void rgba_to_nv12_avx_vnni(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                           std::uint8_t* out) {
    avx_vnni_kernel::convert(rgba, width, height, out);
}

}  // namespace odb::vcam
