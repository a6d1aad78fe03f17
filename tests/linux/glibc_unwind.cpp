// A C++ exception thrown and caught in a program linked as the shipped
// ones are (compat/glibc231.cmake): the unwinder of the static libgcc
// finds each frame's unwind table through the _dl_find_object of
// compat/glibc231.c. A wrong answer there turns every throw into
// std::terminate. Also checks that the program's constructors ran, which
// the start of compat/glibc231.c hands to glibc itself.
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

std::string constructed = "constructed";

[[gnu::noinline]] int thrower(int depth) {
  if (depth == 0)
    throw std::runtime_error("thrown");
  return thrower(depth - 1) + 1;
}

}  // namespace

int main() {
  if (constructed != "constructed") {
    std::puts("the program's constructors did not run");
    return 1;
  }
  try {
    thrower(5);
  } catch (const std::exception &e) {
    std::printf("caught: %s\n", e.what());
    return 0;
  }
  std::puts("nothing thrown");
  return 1;
}
