#pragma once
// Names of the platform this program was built for, in the short forms its records use.

namespace ordelt {

const char* buildOperatingSystem(); // "linux"
const char* buildArchitecture();    // "amd64"
const char* toolchainVersion();     // "g++ 12.2.0"
// What the names of executables end with: "" on Linux, ".exe" on Windows.
const char* executableSuffix();

} // namespace ordelt
