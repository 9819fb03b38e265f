#pragma once
// The support archive: the whole session directory in one ZIP beside it, made as an operation of
// kind "support" so that the archive also documents its making.

#include "core/cancel_token.hpp"
#include "core/progress.hpp"
#include "records/operation_result.hpp"
#include "records/session_records.hpp"

namespace ordelt {

// Packs `records`' session with its own operation directory, log and operation.json; reports
// its steps through `event`. No phases and no overall limit; the caller keeps other operations
// out while it runs.
ExecuteOutcome createSupportArchive(const CancelToken& token, SessionRecords& records,
                                    const EmitFn& event);

} // namespace ordelt
