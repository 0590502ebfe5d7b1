/*
 * Decides in stages whether a transcript opens with the wake phrase, going from the strictest test
 * to the loosest: exact prefixes, exact whole phrases, fused words, then a greeting followed by a
 * name. The tests run on a lower-cased copy, while the request is cut from the trimmed original so
 * that it keeps its letter case. The two texts are lined up by character or token counts, not by
 * byte offsets. A small edit distance lets unlisted mis-hearings through in the last stage only.
 */
#include "services/wake_word.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "utils/unicode.hpp"

namespace wexlor::services::wake_word {

namespace unicode = utils::unicode;

namespace {

constexpr std::string_view kName = "kuv";
constexpr std::string_view kGreeting = "hey";
constexpr std::size_t kPrefixChars = 8;  // "hey kuv," and "hey kuv "
// Compared with lower-cased text, so entries must be lower case, and each must be kPrefixChars
// characters long because the request is cut at that count.
constexpr std::array<std::string_view, 2> kDirectPrefixes = {"hey kuv,", "hey kuv "};
constexpr std::array<std::string_view, 3> kDirectWholes = {"hey kuv", "hey kuv.", "hey kuv!"};
constexpr std::array<std::string_view, 5> kGreetings = {"he", "hey", "hay", "hei", "heya"};
// Matched exactly: a fused word close to one of these by edit distance is usually another word.
constexpr std::array<std::string_view, 7> kFusedForms = {"heykuv",  "heykov",  "haykuv",   "heykuvv",
                                                         "heykoov", "haykuvv", "heykuvern"};
// The list admits forms the distance test of is_kuv_variant refuses: "koov" is two edits from
// "kuv" and "kuvern" is three.
constexpr std::array<std::string_view, 8> kNameForms = {"kuv",  "kov",  "kuvv",  "koov",
                                                        "kouv", "kuvs", "kuv's", "kuvern"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Strips both ends only, so "kuv's" keeps its apostrophe. A word made of punctuation alone becomes
// empty, which is three edits from "hey" and from "kuv" and so matches neither.
std::string_view trim_punctuation(std::string_view word) {
  while (!word.empty() && unicode::is_ascii_punctuation(static_cast<unsigned char>(word.front()))) {
    word.remove_prefix(1);
  }
  while (!word.empty() && unicode::is_ascii_punctuation(static_cast<unsigned char>(word.back()))) {
    word.remove_suffix(1);
  }
  return word;
}

// At most `limit` runs of non-white-space characters, in order.
std::vector<std::string_view> split_words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (const auto& c : unicode::chars(text)) {
    if (unicode::is_white_space(c.value)) {
      if (start != std::string_view::npos) {
        words.push_back(text.substr(start, c.offset - start));
        if (words.size() == limit) return words;
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = c.offset;
    }
  }
  // The last word has no white space after it to close it, so it is added here.
  if (start != std::string_view::npos && words.size() < limit) words.push_back(text.substr(start));
  return words;
}

// One edit is tolerated: "they" passes with distance 1, "hi" fails with distance 2.
bool is_greeting(std::string_view word) { return listed(kGreetings, word) || levenshtein(word, kGreeting) < 2; }

}  // namespace

bool is_kuv_variant(std::string_view word) {
  const std::string lower = unicode::to_lower(word);
  return listed(kNameForms, lower) || levenshtein(lower, kName) < 2;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const auto ca = unicode::chars(a);
  const auto cb = unicode::chars(b);
  if (ca.empty()) return cb.size();
  if (cb.empty()) return ca.size();
  // Two rows of the distance table are enough: before step i, previous[j] is the distance between
  // the first i characters of a and the first j of b.
  std::vector<std::size_t> previous(cb.size() + 1);
  std::vector<std::size_t> current(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) previous[j] = j;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    current[0] = i + 1;
    for (std::size_t j = 0; j < cb.size(); ++j) {
      const std::size_t substitution = previous[j] + (ca[i].value == cb[j].value ? 0 : 1);
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    // The finished row becomes `previous`, which is why the answer is read from there after the
    // loop.
    std::swap(previous, current);
  }
  return previous[cb.size()];
}

std::optional<std::string> extract_rest_after_tokens(std::string_view text, std::size_t n) {
  std::size_t tokens = 0;
  bool in_token = false;
  std::optional<std::size_t> cut;
  for (const auto& c : unicode::chars(text)) {
    const bool space = unicode::is_white_space(c.value);
    if (!space && !in_token) {
      in_token = true;
      ++tokens;
    } else if (space && in_token) {
      in_token = false;
      // The cut needs white space after the n-th token. When that token ends the text, as in "hay
      // kuv" with n = 2, no cut is set and the result is none.
      if (tokens == n) {
        cut = c.offset;
        break;
      }
    }
  }
  if (!cut) return std::nullopt;
  std::string_view rest = unicode::trim_leading_white_space(text.substr(*cut));
  while (!rest.empty() && (rest.front() == ',' || rest.front() == '.')) rest.remove_prefix(1);
  rest = unicode::trim_leading_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

WakeWordResult detect_hey_kuv(std::string_view transcript) {
  const std::string_view t = unicode::trim_white_space(transcript);
  if (t.empty()) return {};
  const std::string lower = unicode::to_lower(t);

  // The phrase as it should be heard, followed by the request.
  for (std::string_view prefix : kDirectPrefixes) {
    if (lower.starts_with(prefix)) {
      const auto t_chars = unicode::chars(t);
      if (t_chars.size() < kPrefixChars) break;
      // Counted in characters of t, since lower-casing can change byte lengths. "Hey Kuv," has
      // exactly 8 characters, so there is no t_chars[8] and the cut is the end of the text,
      // leaving no command.
      const std::size_t cut = t_chars.size() == kPrefixChars ? t.size() : t_chars[kPrefixChars].offset;
      const std::string_view command = unicode::trim_white_space(t.substr(cut));
      if (command.empty()) return {true, std::nullopt};
      return {true, std::string(command)};
    }
  }
  if (listed(kDirectWholes, lower)) return {true, std::nullopt};

  const auto words = split_words(lower, 3);
  if (words.empty()) return {};
  if (listed(kFusedForms, trim_punctuation(words[0]))) return {true, extract_rest_after_tokens(t, 1)};
  if (words.size() == 1) return {};

  const std::string_view w0 = trim_punctuation(words[0]);
  const std::string_view w1 = trim_punctuation(words[1]);
  // "a" is three edits from "hey", so is_greeting refuses it and it is named here. For "Hay Kub,
  // open mail" the greeting is listed, "kub" is one edit from "kuv", and the command is "open
  // mail".
  if ((is_greeting(w0) || w0 == "a") && is_kuv_variant(w1)) return {true, extract_rest_after_tokens(t, 2)};
  return {};
}

}  // namespace wexlor::services::wake_word
