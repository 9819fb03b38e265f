#pragma once
// How work reports its progress: lines of output, and the messages of an operation's steps.

#include <functional>
#include <string>

namespace ordelt {

// Receives every line the engine reports. Must be safe to call from any thread.
using EmitFn =
    std::function<void(const std::string& level, const std::string& message, int step, int total)>;
using LineFn = std::function<void(const std::string& line)>;

// Every operation, the monitor's connection and the support archive report their progress in
// this many steps: the last step is the end, and the page draws one mark per step.
inline constexpr int kOperationSteps = 5;

} // namespace ordelt
