// Lists qv_locking, which uses the fatal exits only in its sources: their
// header is not in sight, and this does not compile.
#include "fatal/fatal.h"
#include "locking/lock.h"
