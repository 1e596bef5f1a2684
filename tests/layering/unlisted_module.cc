// Lists qv_log only, and includes the API client: this does not compile.
#include "apiclient/engine.h"
#include "log/log.h"
