#pragma once
// Text helpers shared by the framework and the application.
//
// Thread affinity: any thread.

#include <string>
#include <string_view>

namespace framework {

// The bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The system's message for an errno value ("No such file or directory"), as failure texts quote it.
std::string errno_text(int error);

}  // namespace framework
