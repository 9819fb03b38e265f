#pragma once
// Plain-language advice for a failed operation, as operation.json and the page give it.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// The advice for `error`'s text, chosen by the first rule whose fragment it contains; "" for
// no error.
std::string analyzeOperationError(const Status& error);

} // namespace ordelt
