#pragma once

// The application's version texts, sent in the discovery reply and the login
// reply. The build may set them; these are the values of a plain build.

#ifndef TALVO_PROGRAM_VERSION
#define TALVO_PROGRAM_VERSION "1.0.0"
#endif
#ifndef TALVO_BUNDLE_VERSION
#define TALVO_BUNDLE_VERSION "1"
#endif

namespace talvo {

inline constexpr const char* kProgramVersionNum = TALVO_PROGRAM_VERSION;  // the short version
inline constexpr const char* kBundleVersionNum = TALVO_BUNDLE_VERSION;    // the build number

}  // namespace talvo
