#pragma once
// The session directory packed into one ZIP beside it, as the support archive sends it.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "records/session_records.hpp"

#include <map>
#include <string>
#include <vector>

namespace ordelt {

// The archive's path. Holds `records`' log lock for the whole packing, so that it reads every
// completed line and record and no writer changes a file under it. `replaced` and `skipped` as
// in zipDirectory; whatever is said about what was skipped is said after the packing, once the
// logs may be written again.
Result<std::string> packSession(const CancelToken& token, SessionRecords& records,
                                const std::map<std::string, std::string>& replaced = {},
                                std::vector<std::string>* skipped = nullptr);

} // namespace ordelt
