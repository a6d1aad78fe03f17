// The control exports of zrksim.h, declared inside the simulator from its
// one list, so that the scenario runner can call them and control.cpp's
// definitions must match the function types callers look them up as (a C
// function defined with another type than declared fails to compile).
#pragma once

#include <type_traits>

#include "os/export.h"
#include "zrksim.h"

extern "C" {
#define ZRKSIM_DECLARE_CONTROL(name) ZRKSIM_EXPORT std::remove_pointer_t<SIM_##name##_t> SIM_##name;
ZRKSIM_CONTROL_FUNCTIONS(ZRKSIM_DECLARE_CONTROL)
#undef ZRKSIM_DECLARE_CONTROL
}
