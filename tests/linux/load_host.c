/* Loads libzarnik.so from the path given, calls the exports that need no
   device and prints their results, and which libftd2xx.so the driver
   loaded; then unloads it. The loading tests read its output. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int printD2xx(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (info->dlpi_name && strstr(info->dlpi_name, "libftd2xx.so")) printf("d2xx: %s\n", info->dlpi_name);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  void *driver = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!driver) {
    printf("not loaded: %s\n", dlerror());
    return 1;
  }
  dl_iterate_phdr(printD2xx, NULL);
  float (*version)(void) = (float (*)(void))dlsym(driver, "VERSION");
  intptr_t (*openPort)(void) = (intptr_t (*)(void))dlsym(driver, "OPENPORT");
  intptr_t (*closePort)(void) = (intptr_t (*)(void))dlsym(driver, "CLOSEPORT");
  intptr_t (*deviceCount)(void) = (intptr_t (*)(void))dlsym(driver, "DEVICECOUNT");
  intptr_t (*execute)(const void *) = (intptr_t (*)(const void *))dlsym(driver, "EXECUTECOMMAND");
  printf("VERSION %.1f\n", version());
  printf("OPENPORT %ld\n", (long)openPort());
  printf("DEVICECOUNT %ld\n", (long)deviceCount());
  printf("EXECUTECOMMAND %ld\n", (long)execute("RST"));
  printf("CLOSEPORT %ld\n", (long)closePort());
  fflush(stdout);
  dlclose(driver);
  printf("unloaded\n");
  return 0;
}
