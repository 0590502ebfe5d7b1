/*
 * Loads shared libraries at run time and looks up symbols in them.
 */
#include "framework/shared_library.hpp"

#include <dlfcn.h>

namespace framework {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return err(std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(soname, handle);
}

void* SharedLibrary::find(const char* name) const { return dlsym(handle_, name); }

}  // namespace framework
