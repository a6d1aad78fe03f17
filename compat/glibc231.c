/* glibc231.c - lets the shipped Linux binaries load on glibc 2.31 (Debian
 * 11, Ubuntu 20.04, Raspberry Pi OS bullseye) although they are linked on
 * a newer one.
 *
 * A reference to a glibc function is bound at link time to the newest
 * version of it the build machine's glibc has. glibc 2.34 moved the
 * pthread and dl functions from libpthread and libdl into libc under new
 * versions (GLIBC_2.34), and the C++ runtime, linked in statically,
 * brings references to functions older systems lack: arc4random (2.36,
 * std::random_device), _dl_find_object (2.35, the unwinder),
 * __libc_single_threaded (2.32, the reference counts), stat and fstat
 * (2.33; before, the headers called __xstat and __fxstat).
 *
 * The build links every object through --wrap for each of these
 * functions (compat/glibc231.cmake), so that references from the static
 * C++ runtime are caught as well as our own, and this file binds each
 * one to the version glibc 2.31 exports it under: the same function,
 * which newer glibc keeps under that old version for old programs. The
 * libraries libpthread.so.0 and libdl.so.2 are linked as needed
 * libraries, as 2.31 keeps those functions there (newer glibc keeps
 * empty ones of those names). What 2.31 lacks altogether is defined
 * here, hidden. A build machine whose glibc lacks a version named here
 * fails the link (-z defs), and a test reads the dynamic symbol tables.
 *
 * Building against a Debian 11 root instead would take a root per
 * architecture at build time, and that root's C++ runtime (GCC 10's,
 * with C++20 incomplete).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

/* Versions per architecture: x86-64 glibc began at 2.2.5, aarch64 at
 * 2.17 (everything older is 2.17 there). */
#if defined(__x86_64__)
#define ZRK_GLIBC_BASE "GLIBC_2.2.5"
#define ZRK_GLIBC_2_3_3 "GLIBC_2.3.3"
#define ZRK_GLIBC_2_12 "GLIBC_2.12"
#define ZRK_STAT_VER 1 /* _STAT_VER_LINUX */
#elif defined(__aarch64__)
#define ZRK_GLIBC_BASE "GLIBC_2.17"
#define ZRK_GLIBC_2_3_3 "GLIBC_2.17"
#define ZRK_GLIBC_2_12 "GLIBC_2.17"
#define ZRK_STAT_VER 0 /* _STAT_VER_KERNEL */
#else
#error "no glibc 2.31 symbol versions for this architecture"
#endif

#define ZRK_HIDDEN __attribute__((visibility("hidden")))

/* __wrap_NAME calls NAME@VERSION; the old name's prototype is the
 * header's, so a wrapper whose parameters do not fit does not compile. */
#define ZRK_REBIND(name, version, ret, params, args)                                                            \
  extern __typeof__(name) zrk_glibc_##name;                                                                     \
  __asm__(".symver zrk_glibc_" #name ", " #name "@" version);                                                  \
  ZRK_HIDDEN ret __wrap_##name params;                                                                          \
  ret __wrap_##name params { return zrk_glibc_##name args; }

/* Threads: libpthread.so.0 in 2.31. */
ZRK_REBIND(pthread_create, ZRK_GLIBC_BASE, int,
           (pthread_t * thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg),
           (thread, attr, start, arg))
ZRK_REBIND(pthread_join, ZRK_GLIBC_BASE, int, (pthread_t thread, void **result), (thread, result))
ZRK_REBIND(pthread_detach, ZRK_GLIBC_BASE, int, (pthread_t thread), (thread))
ZRK_REBIND(pthread_once, ZRK_GLIBC_BASE, int, (pthread_once_t * once, void (*init)(void)), (once, init))
ZRK_REBIND(pthread_key_create, ZRK_GLIBC_BASE, int, (pthread_key_t * key, void (*destructor)(void *)),
           (key, destructor))
ZRK_REBIND(pthread_key_delete, ZRK_GLIBC_BASE, int, (pthread_key_t key), (key))
ZRK_REBIND(pthread_getspecific, ZRK_GLIBC_BASE, void *, (pthread_key_t key), (key))
ZRK_REBIND(pthread_setspecific, ZRK_GLIBC_BASE, int, (pthread_key_t key, const void *value), (key, value))
ZRK_REBIND(pthread_setname_np, ZRK_GLIBC_2_12, int, (pthread_t thread, const char *name), (thread, name))
ZRK_REBIND(pthread_rwlock_rdlock, ZRK_GLIBC_BASE, int, (pthread_rwlock_t * lock), (lock))
ZRK_REBIND(pthread_rwlock_wrlock, ZRK_GLIBC_BASE, int, (pthread_rwlock_t * lock), (lock))
ZRK_REBIND(pthread_rwlock_trywrlock, ZRK_GLIBC_BASE, int, (pthread_rwlock_t * lock), (lock))
ZRK_REBIND(pthread_rwlock_unlock, ZRK_GLIBC_BASE, int, (pthread_rwlock_t * lock), (lock))
ZRK_REBIND(pthread_condattr_setclock, ZRK_GLIBC_2_3_3, int, (pthread_condattr_t * attr, clockid_t clock),
           (attr, clock))
ZRK_REBIND(pthread_cond_clockwait, "GLIBC_2.30", int,
           (pthread_cond_t * cond, pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime),
           (cond, mutex, clock, abstime))
ZRK_REBIND(pthread_sigmask, ZRK_GLIBC_BASE, int, (int how, const sigset_t *set, sigset_t *old), (how, set, old))

/* The C++ runtime asks for __pthread_key_create (a weak reference) to
 * learn whether the program has threads; it has. */
extern int __pthread_key_create(pthread_key_t *key, void (*destructor)(void *));
ZRK_REBIND(__pthread_key_create, ZRK_GLIBC_BASE, int, (pthread_key_t * key, void (*destructor)(void *)),
           (key, destructor))

/* The loader's interface: libdl.so.2 in 2.31. */
ZRK_REBIND(dlopen, ZRK_GLIBC_BASE, void *, (const char *file, int mode), (file, mode))
ZRK_REBIND(dlsym, ZRK_GLIBC_BASE, void *, (void *handle, const char *name), (handle, name))
ZRK_REBIND(dlclose, ZRK_GLIBC_BASE, int, (void *handle), (handle))
ZRK_REBIND(dlerror, ZRK_GLIBC_BASE, char *, (void), ())
ZRK_REBIND(dladdr, ZRK_GLIBC_BASE, int, (const void *address, Dl_info *info), (address, info))
ZRK_REBIND(dlinfo, ZRK_GLIBC_2_3_3, int, (void *handle, int request, void *arg), (handle, request, arg))

/* stat and fstat became functions of libc in 2.33; until then the
 * headers turned them into calls of __xstat and __fxstat with the
 * version of struct stat, which newer glibc still exports. */
extern int __xstat(int version, const char *path, struct stat *buf);
extern int __fxstat(int version, int fd, struct stat *buf);
ZRK_HIDDEN int __wrap_stat(const char *path, struct stat *buf);
ZRK_HIDDEN int __wrap_fstat(int fd, struct stat *buf);
int __wrap_stat(const char *path, struct stat *buf) { return __xstat(ZRK_STAT_VER, path, buf); }
int __wrap_fstat(int fd, struct stat *buf) { return __fxstat(ZRK_STAT_VER, fd, buf); }

/* The C++ runtime skips atomic reference counting while this is set;
 * 0 ("maybe threads") is always right, and the driver has threads. */
ZRK_HIDDEN char __libc_single_threaded = 0;

/* std::random_device's source; getrandom (2.25) blocks only until the
 * kernel's pool is first seeded. Like glibc's own, it ends the process
 * when the kernel refuses (a value that is not random would be worse). */
ZRK_HIDDEN uint32_t arc4random(void);
uint32_t arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == (ssize_t)sizeof value)
      return value;
    if (got >= 0 || errno != EINTR)
      abort();
  }
}

/* The unwinder of the static libgcc finds the unwind tables of the
 * object holding a code address through _dl_find_object; before 2.35 it
 * walked the loaded objects with dl_iterate_phdr, as this does. It reads
 * only the mapping and dlfo_eh_frame (the PT_GNU_EH_FRAME segment). */
struct zrk_object_search {
  uintptr_t address;
  struct dl_find_object *result;
};

static int zrk_find_in(struct dl_phdr_info *info, size_t size, void *data) {
  struct zrk_object_search *search = data;
  uintptr_t low = UINTPTR_MAX, high = 0;
  void *eh_frame = NULL;
  int inside = 0;
  (void)size;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      uintptr_t end = start + segment->p_memsz;
      inside |= search->address >= start && search->address < end;
      low = start < low ? start : low;
      high = end > high ? end : high;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void *)start;
    }
  }
  if (!inside)
    return 0;
  search->result->dlfo_flags = 0;
  search->result->dlfo_map_start = (void *)low;
  search->result->dlfo_map_end = (void *)high;
  search->result->dlfo_link_map = NULL;
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

ZRK_HIDDEN int _dl_find_object(void *address, struct dl_find_object *result);
int _dl_find_object(void *address, struct dl_find_object *result) {
  struct zrk_object_search search = {(uintptr_t)address, result};
  return dl_iterate_phdr(zrk_find_in, &search) ? 0 : -1;
}

#ifdef ZRK_GLIBC231_PROGRAM
/* A program's start (crt1.o) calls __libc_start_main, since 2.34 under
 * GLIBC_2.34 and without the function that runs the program's
 * constructors: 2.34 runs them itself. The old version, bound here, runs
 * the constructors only through that function, so the program passes
 * its own; 2.34 and later, given one, run that one in place of theirs.
 * Like glibc's own, it calls _init, then the .init_array (the loader
 * runs .preinit_array). */
typedef int (*zrk_main_function)(int, char **, char **);
extern int zrk_glibc___libc_start_main(zrk_main_function main, int argc, char **argv, zrk_main_function init,
                                       void (*fini)(void), void (*rtld_fini)(void), void *stack_end);
__asm__(".symver zrk_glibc___libc_start_main, __libc_start_main@" ZRK_GLIBC_BASE);

extern void _init(void);
extern void (*const __init_array_start[])(int, char **, char **) ZRK_HIDDEN;
extern void (*const __init_array_end[])(int, char **, char **) ZRK_HIDDEN;

static int zrk_run_constructors(int argc, char **argv, char **envp) {
  _init();
  for (size_t i = 0; i < (size_t)(__init_array_end - __init_array_start); ++i)
    __init_array_start[i](argc, argv, envp);
  return 0;
}

ZRK_HIDDEN int __wrap___libc_start_main(zrk_main_function main, int argc, char **argv, zrk_main_function init,
                                        void (*fini)(void), void (*rtld_fini)(void), void *stack_end);
int __wrap___libc_start_main(zrk_main_function main, int argc, char **argv, zrk_main_function init,
                             void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
  (void)init;
  (void)fini;
  return zrk_glibc___libc_start_main(main, argc, argv, zrk_run_constructors, NULL, rtld_fini, stack_end);
}
#endif
