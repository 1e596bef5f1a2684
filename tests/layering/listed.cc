// Includes only what its library lists (qv_locking, qv_log) and what their
// headers include (the kit, the formatter): it builds.
#include "core/fmt/fmt.h"
#include "core/kit/status.h"
#include "locking/lock.h"
#include "log/log.h"

namespace qv::layering {

Status ListedProbe() { return kit::Error(fmt::Sprintf("%d", 1)); }

}  // namespace qv::layering
