#pragma once

// Whether this build runs under AddressSanitizer (g++ and clang say so differently), for
// the few tests whose subject the sanitizer runtimes disturb: descriptor exhaustion and
// address-space limits, which the runtimes themselves need room under, and file sizes
// chosen for the optimised build's speed.
#if defined(__SANITIZE_ADDRESS__)
#define VELTRINO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRINO_ADDRESS_SANITIZER 1
#endif
#endif
