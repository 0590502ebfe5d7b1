// The record line on an arbitrary message. Property: the line holds no control character at all
// (no C0, no DEL, no C1 written as UTF-8), so a message can neither start a record of its own nor
// send a sequence to a terminal; a message without control characters is kept byte for byte; and
// the escapes stand exactly where the controls stood (unescaping the line gives the message).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/logging.hpp"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_control(unsigned char byte, unsigned char next) {
  return byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  const std::string prefix = "[2026-12-16][08:09:10][t][INFO] ";
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{8} +
                    std::chrono::minutes{9} + std::chrono::seconds{10};
  const std::string line = framework::log::format_line(when, "t", framework::log::Level::Info, message);
  if (line.compare(0, prefix.size(), prefix) != 0) std::abort();
  const std::string body = line.substr(prefix.size());

  bool has_control = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto next = i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) : 0;
    if (is_control(static_cast<unsigned char>(body[i]), next)) std::abort();
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    has_control = has_control || is_control(static_cast<unsigned char>(message[i]), next);
  }
  if (!has_control && body != message) std::abort();

  // Walk the message and the body together: each control of the message must meet its escape.
  std::size_t at = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (!is_control(byte, next)) {
      if (at >= body.size() || body[at] != message[i]) std::abort();
      ++at;
      continue;
    }
    if (at + 1 >= body.size() || body[at] != '\\') std::abort();
    const char kind = body[at + 1];
    int value = -1;
    if (kind == 'n' || kind == 'r' || kind == 't') {
      value = kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
      at += 2;
    } else if (kind == 'x' && at + 3 < body.size()) {
      value = hex(body[at + 2]) * 16 + hex(body[at + 3]);
      at += 4;
    } else if (kind == 'u' && body.compare(at, 4, "\\u00") == 0 && at + 5 < body.size()) {
      value = 0xc200 | (hex(body[at + 4]) * 16 + hex(body[at + 5]));
      at += 6;
    }
    const int wanted = byte == 0xc2 ? (0xc200 | next) : byte;
    if (value != wanted) std::abort();
    if (byte == 0xc2) ++i;
  }
  if (at != body.size()) std::abort();
  return 0;
}
