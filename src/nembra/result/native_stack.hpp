// Where the calling thread's stack ends. Only this unit knows the compilers and operating
// systems; it includes no Python header, so that its platform branches can be
// syntax-checked for targets whose Python headers are not at hand.
#pragma once

#include <stdint.h>

#if defined(_MSC_VER)
// The intrinsic as <intrin.h> declares it, without that header's thousands of others.
extern "C" void* _AddressOfReturnAddress(void);
#pragma intrinsic(_AddressOfReturnAddress)
#endif

namespace nembra {

// An address in the calling function's frame, to compare with stack_floor().
inline uintptr_t stack_address() noexcept {
#if defined(_MSC_VER)  // MSVC and clang-cl
    return reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#elif defined(__GNUC__)  // GCC and clang
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#else
    // Any other compiler: the address of a local of this frame (never read through).
    volatile char marker = 0;
    return reinterpret_cast<uintptr_t>(&marker);
#endif
}

// The lowest stack address at which a call may still start on the calling thread, with a
// reserve left for the interpreter and the callees; `here` is a stack_address() of the
// thread. Where the thread's stack cannot be asked for, the reserve is counted down from
// `here`, the first address measured.
uintptr_t stack_floor(uintptr_t here) noexcept;

}  // namespace nembra
