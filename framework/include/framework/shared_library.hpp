#pragma once
// A library loaded when a feature first needs it instead of with the program: for dependencies
// that most runs never call (the HTTP transport of a client that sends nothing, the unpacker of
// an update), whose code, relocated data and start-up work would otherwise sit in every run's
// memory. Loaded with its symbols kept to itself and never unloaded (libraries such as a TLS
// stack register exit handlers of their own).
//
// Thread affinity: any thread; a handle is read-only once opened.

#include <string>

#include "framework/result.hpp"

namespace framework {

class SharedLibrary {
 public:
  // soname: the file name the dynamic loader looks up, such as "libcurl.so.4". The error says why
  // it could not be loaded, in the loader's words.
  static Result<SharedLibrary> open(const char* soname);

  // Points slot at the library's function `name`, declared by the library's own header so that
  // the slot's type is the function's: decltype(&::name). Fails, saying which, when the library
  // lacks it.
  template <typename Fn>
  Result<void> bind(Fn*& slot, const char* name) const {
    void* symbol = find(name);
    if (symbol == nullptr) return err(soname_ + " lacks " + name);
    slot = reinterpret_cast<Fn*>(symbol);
    return ok();
  }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void* find(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace framework
