/*
 * Answers the platform names for a Windows build from predefined compiler macros, as string
 * literals fixed at build time.
 */
#include "platform/build_info.hpp"

namespace ordelt {

const char* buildOperatingSystem() {
  return "windows";
}

const char* buildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  // The _M_ names are MSVC's, the others those of GCC and Clang.
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

const char* toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
#define ORDELT_STR2(x) #x
#define ORDELT_STR(x) ORDELT_STR2(x)
  return "g++ " ORDELT_STR(__GNUC__) "." ORDELT_STR(__GNUC_MINOR__) "." ORDELT_STR(
      __GNUC_PATCHLEVEL__);
#else
  // MSVC's own compiler defines neither macro and ends here.
  return "unknown";
#endif
}

const char* executableSuffix() {
  return ".exe";
}

} // namespace ordelt
