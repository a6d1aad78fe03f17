/*
 * Holds the single driver-wide record, zeroed before any code runs.
 */
#include "core/state.h"

DriverState g;
