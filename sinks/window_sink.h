// The window sinks (see sinks.h): the default mode's (crossThread false)
// and the cross-thread mode's.
#pragma once

bool startWindowSink(bool crossThread);
void endWindowSink();
void wakeWindowSink();
