// What ends kestrin when an exception escapes: every failure is meant to be
// caught and reported, so one that escapes is a fault of the program. The
// C++ library's own handler would name the exception's type, but pulls in its
// whole name demangler, whose tables cost the static-pie start of every run
// a few hundred relocations.
#include <cstdio>
#include <cstdlib>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {

[[noreturn]] void __verbose_terminate_handler() {  // NOLINT: the library's name
  (void)std::fputs("kestrin: internal error: an exception escaped\n", stderr);
  std::abort();
}

}  // namespace __gnu_cxx
#endif
