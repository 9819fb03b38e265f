#pragma once
// Port recognition: each enumerated port becomes a PortInfo with a readable description, its
// hardware ids and the USB-serial bridge it looks like, scored so that the likeliest device
// sorts first. App::ListPorts (ports.cpp) orders the list and marks at most one port.

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "platform/port_list.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordelt {

struct PortInfo {
  std::string device;
  std::string description; // never empty
  std::string hardwareId;
  std::string recognition;
  bool recognized = false;
  bool recommended = false;
  int score = 0; // 0 to 100; orders the list, never sent to the page
};

// The port lister App::listPorts holds; listSerialPorts unless a test puts a table in its place.
using PortLister = std::function<Result<std::vector<PortDetails>>()>;

PortInfo makePortInfo(const PortDetails& port);

// The recognised bridge or vendor and its score, from the vendor id (used only when it is four
// characters long, any case) and the match text (any case); ("", 0) when nothing fits.
std::pair<std::string, int> portReason(std::string_view vendorID, std::string_view matchText);

// Natural order of port names: case-insensitive, runs of digits compared as numbers (leading
// zeros ignored), so COM2 < COM10 and com01 equals COM1.
bool naturalLess(std::string_view a, std::string_view b);

// The record as the page and the command line get it, without the score.
JsonObject toJson(const PortInfo& port);

} // namespace ordelt
