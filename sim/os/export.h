// Marks the functions the simulator exports. On Windows ftd2xx.def alone
// decides (dllexport would add the decorated 32-bit names as well); on
// Linux everything is hidden (-fvisibility=hidden) but these, and the
// version script made from ftd2xx.def keeps the list the same.
#pragma once

#ifdef _WIN32
#define ZRKSIM_EXPORT
#else
#define ZRKSIM_EXPORT __attribute__((visibility("default")))
#endif
