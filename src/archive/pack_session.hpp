#pragma once
// The session directory packed into one ZIP beside it, as the support archive sends it.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "records/session_records.hpp"

#include <map>
#include <string>

namespace ordelt {

// The archive's path. Holds `records`' log lock for the whole packing, so that it reads every
// completed line and record and no writer changes a file under it. `replaced` as in zipDirectory.
Result<std::string> packSession(const CancelToken& token, SessionRecords& records,
                                const std::map<std::string, std::string>& replaced = {});

} // namespace ordelt
