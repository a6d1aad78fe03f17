// The driver's load and unload, called by the system's entry routine.
#pragma once

#include "platform/platform.h"

void loadSequence(ModuleHandle module);
// `processExit`: the process is ending and the system has ended (Windows)
// every other thread; see lifetime.cpp.
void unloadSequence(bool processExit);
