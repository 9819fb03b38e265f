#pragma once
// The per-run secret that every request to the loopback server must present, since any web
// page the user visits could otherwise reach its port.

#include <string>

namespace ordelt {

// 32 random bytes as 64 lower-case hex digits; throws when the system has no random bytes.
std::string randomToken();
// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& given, const std::string& token);
// The value of cookie `name` in a Cookie header, or "" when it has none.
std::string cookieValue(const std::string& cookieHeader, const std::string& name);

} // namespace ordelt
