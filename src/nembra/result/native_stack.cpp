#include "native_stack.hpp"

#include <stddef.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

// glibc 2.32 and 2.34 gave these functions new default versions when libpthread moved into
// libc; the original versions, which every glibc still has, keep the module loadable on
// the older systems that wheels target. Other C libraries (musl) have one version.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace nembra {

namespace {

constexpr uintptr_t kStackReserve = 256 * 1024;  // left for the interpreter and callees

struct StackBounds {
    uintptr_t low = 0;   // lowest address of the thread's stack
    uintptr_t size = 0;  // 0: not known
};

// The calling thread's stack, as its operating system describes it.
StackBounds thread_stack() noexcept {
    StackBounds stack;
#if defined(_WIN32)
    // Windows 8 and later; the range includes the guard pages at its low end.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    stack.low = static_cast<uintptr_t>(low);
    stack.size = static_cast<uintptr_t>(high - low);
#elif defined(__linux__)  // glibc and musl
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* address = nullptr;
        size_t length = 0;
        if (pthread_attr_getstack(&attributes, &address, &length) == 0) {
            stack.low = reinterpret_cast<uintptr_t>(address);
            stack.size = length;
        }
        pthread_attr_destroy(&attributes);
    }
#elif defined(__APPLE__)
    // The stack address that macOS gives is the high end.
    stack.size = pthread_get_stacksize_np(pthread_self());
    stack.low = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self())) - stack.size;
#endif
    // Elsewhere the stack is not known: stack_floor() falls back to the reserve below the
    // first address measured.
    return stack;
}

}  // namespace

uintptr_t stack_floor(uintptr_t here) noexcept {
    const StackBounds stack = thread_stack();
    if (stack.size == 0 || here < stack.low || here - stack.low > stack.size) {
        return here > kStackReserve ? here - kStackReserve : 0;
    }
    const uintptr_t reserve = stack.size / 4 < kStackReserve ? stack.size / 4 : kStackReserve;
    return stack.low + reserve;
}

}  // namespace nembra
