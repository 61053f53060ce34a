#pragma once

// Which checker a test binary runs under. Tests that count what a real-time
// loop delivered within a window (packets over loopback, ticks of a running
// server) keep their logic under ThreadSanitizer, which is what that build
// is for, but not their counts: it slows every thread five- to fifteenfold,
// so the clients' short waits see only part of what the server sent.

namespace talvo::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSlowSanitizer = true;
#else
inline constexpr bool kUnderSlowSanitizer = false;
#endif

}  // namespace talvo::test
