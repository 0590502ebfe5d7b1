// The single-instance handover message. Property: whatever decodes encodes back to the very same
// bytes (one form per launch), and a decoded launch survives another round trip.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/instance_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace instance_socket = framework::instance_socket;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto launch = instance_socket::decode(bytes);
  if (!launch) return 0;
  const std::string encoded = instance_socket::encode(*launch);
  if (encoded != bytes) std::abort();
  auto again = instance_socket::decode(encoded);
  if (!again || !(*again == *launch)) std::abort();
  return 0;
}
