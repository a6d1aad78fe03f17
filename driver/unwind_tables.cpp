// The 32-bit runtime registers the module's unwind tables with libgcc when
// it loads (x64 unwinds through the system's tables and registers
// nothing). libgcc creates its lock for that registry through pthread_once,
// and winpthreads then gives the loading thread a thread handle and an
// event that stay open after the unload: two handles left behind by every
// load and unload. The driver and the simulator never throw (they are built
// without exceptions, and a throw inside the runtime, such as bad_alloc,
// ends the process either way), so these take the place of libgcc's
// registry and register nothing.
extern "C" {

void __register_frame_info(const void *, void *) {}

void *__deregister_frame_info(const void *) { return nullptr; }

// The unwinder's look-up: no frame of this module has unwind tables.
const void *_Unwind_Find_FDE(void *, void *) { return nullptr; }

}  // extern "C"
