// The process-wide registry behind taskstatus.h, also read by the check-in
// (src/checkin). statusMux guards taskStatuses and the stored check-in record
// of checkin.cc; it is held only while they are read or written.
#pragma once

#include <map>
#include <string>

#include "core/kit/mutex.h"
#include "taskstatus/taskstatus.h"

namespace qv::taskstatus::internal {

kit::Mutex& statusMux();
// Name -> record. Entries are created on first write and never removed.
// Use only while holding statusMux().
std::map<std::string, TaskStatus, std::less<>>& taskStatuses();

}  // namespace qv::taskstatus::internal
