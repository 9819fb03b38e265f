#pragma once
// Plain-language advice for a failed operation, as operation.json and the page give it.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// The advice for `error`, chosen by the first rule that names its kind or, for the errors of its
// chain made without a kind, a fragment of their own words; "" for no error.
std::string analyzeOperationError(const Status& error);

} // namespace ordelt
