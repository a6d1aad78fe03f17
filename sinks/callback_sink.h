// The callback modes' sink (see sinks.h), one file per system:
//   window_sink.cpp  Windows: each sample sent to a window of the thread
//                    that reads it (the host's in the default mode, the
//                    run's event thread in the cross-thread mode)
//   thread_sink.cpp  Linux: the run's driver thread reads device 1 and
//                    calls the callback itself, in both modes
#pragma once

bool startCallbackSink(bool crossThread);
void endCallbackSink();
void wakeCallbackSink();
// The callback modes' wait for a callback (sinks.h's waitOutCallbacks).
void waitOutCallbackSink();
