#pragma once
// The wake-phrase matcher: decides whether a transcript addresses the assistant with "Hey Kuv"
// and what request follows it. It tolerates the usual mis-hearings of a speech-to-text service:
// the two words fused into one, a mis-heard greeting, sound-alike forms of the name, and the
// greeting heard as the article "a".
//
// Pure functions: no state, no locks, no logging. Thread affinity: any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wexlor::services::wake_word {

struct WakeWordResult {
  bool detected = false;
  // What followed the phrase, in the letter case of the transcript; never set when not detected.
  std::optional<std::string> command;

  bool operator==(const WakeWordResult&) const = default;
};

WakeWordResult detect_hey_kuv(std::string_view transcript);

// Whether a word (its punctuation already trimmed; any letter case) counts as the assistant's name.
bool is_kuv_variant(std::string_view word);

// Edit distance in characters (Unicode scalar values), each insertion, deletion and substitution
// costing one.
std::size_t levenshtein(std::string_view a, std::string_view b);

// What follows the n-th white-space-separated token of text, with leading white space and one
// run of commas and full stops skipped; none when nothing is left.
std::optional<std::string> extract_rest_after_tokens(std::string_view text, std::size_t n);

}  // namespace wexlor::services::wake_word
