/*
 * Answers the platform names from macros the compiler predefines, so each function returns a
 * string literal fixed at build time.
 */
#include "platform/build_info.hpp"

namespace ordelt {

const char* buildOperatingSystem() {
  return "linux";
}

const char* buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

const char* toolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so it has to be tested first.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
// # does not expand its operand, so a second macro lets __GNUC__ become 12 before it is quoted.
#define ORDELT_STR2(x) #x
#define ORDELT_STR(x) ORDELT_STR2(x)
  return "g++ " ORDELT_STR(__GNUC__) "." ORDELT_STR(__GNUC_MINOR__) "." ORDELT_STR(
      __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

const char* executableSuffix() {
  return "";
}

} // namespace ordelt
