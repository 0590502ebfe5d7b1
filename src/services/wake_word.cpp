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
constexpr std::array<std::string_view, 2> kDirectPrefixes = {"hey kuv,", "hey kuv "};
constexpr std::array<std::string_view, 3> kDirectWholes = {"hey kuv", "hey kuv.", "hey kuv!"};
constexpr std::array<std::string_view, 5> kGreetings = {"he", "hey", "hay", "hei", "heya"};
// Matched exactly: a fused word close to one of these by edit distance is usually another word.
constexpr std::array<std::string_view, 7> kFusedForms = {"heykuv",  "heykov",  "haykuv",   "heykuvv",
                                                         "heykoov", "haykuvv", "heykuvern"};
constexpr std::array<std::string_view, 8> kNameForms = {"kuv",  "kov",  "kuvv",  "koov",
                                                        "kouv", "kuvs", "kuv's", "kuvern"};

// The longest word any rule accepts once its punctuation is trimmed ("heykuvern"); a word within
// edit distance 1 of "hey" or "kuv" has at most four characters.
constexpr std::size_t kLongestForm = 9;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string_view trim_punctuation(std::string_view word) {
  while (!word.empty() && unicode::is_ascii_punctuation(static_cast<unsigned char>(word.front()))) {
    word.remove_prefix(1);
  }
  while (!word.empty() && unicode::is_ascii_punctuation(static_cast<unsigned char>(word.back()))) {
    word.remove_suffix(1);
  }
  return word;
}

// The part of the trimmed transcript the rules can decide on: up to the first white space after
// its second word, or up to the first word with more than kLongestForm characters that are not
// punctuation (a word no rule accepts), whichever comes first. Past it nothing changes the
// outcome, so a long transcript costs no more than its first words.
std::string_view rule_window(std::string_view t) {
  std::size_t words = 0;
  std::size_t letters = 0;  // of the current word, punctuation not counted
  bool in_word = false;
  for (std::size_t at = 0; at < t.size();) {
    const unicode::Char c = unicode::char_at(t, at);
    at += c.length;
    if (unicode::is_white_space(c.value)) {
      if (in_word && ++words == 2) return t.substr(0, at);
      in_word = false;
      continue;
    }
    if (!in_word) letters = 0;
    in_word = true;
    if (!unicode::is_ascii_punctuation(c.value) && ++letters > kLongestForm) return t.substr(0, at);
  }
  return t;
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
  if (start != std::string_view::npos && words.size() < limit) words.push_back(text.substr(start));
  return words;
}

// Within edit distance 1 of a three-letter word: never more than four characters.
bool near(std::string_view word, std::string_view three_letters) {
  return unicode::char_count(word) <= 4 && levenshtein(word, three_letters) < 2;
}

bool is_greeting(std::string_view word) { return listed(kGreetings, word) || near(word, kGreeting); }

}  // namespace

bool is_kuv_variant(std::string_view word) {
  const std::string lower = unicode::to_lower(word);
  return listed(kNameForms, lower) || near(lower, kName);
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const auto ca = unicode::chars(a);
  const auto cb = unicode::chars(b);
  if (ca.empty()) return cb.size();
  if (cb.empty()) return ca.size();
  std::vector<std::size_t> previous(cb.size() + 1);
  std::vector<std::size_t> current(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) previous[j] = j;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    current[0] = i + 1;
    for (std::size_t j = 0; j < cb.size(); ++j) {
      const std::size_t substitution = previous[j] + (ca[i].value == cb[j].value ? 0 : 1);
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[cb.size()];
}

std::optional<std::string> extract_rest_after_tokens(std::string_view text, std::size_t n) {
  std::size_t tokens = 0;
  bool in_token = false;
  std::optional<std::size_t> cut;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Char c = unicode::char_at(text, at);
    at += c.length;
    const bool space = unicode::is_white_space(c.value);
    if (!space && !in_token) {
      in_token = true;
      ++tokens;
    } else if (space && in_token) {
      in_token = false;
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
  const std::string_view window = rule_window(t);
  const std::string lower = unicode::to_lower(window);

  // The phrase as it should be heard, followed by the request.
  for (std::string_view prefix : kDirectPrefixes) {
    if (lower.starts_with(prefix)) {
      std::size_t cut = 0;
      std::size_t counted = 0;
      for (; cut < t.size() && counted < kPrefixChars; ++counted) cut += unicode::char_at(t, cut).length;
      if (counted < kPrefixChars) break;
      const std::string_view command = unicode::trim_white_space(t.substr(cut));
      if (command.empty()) return {true, std::nullopt};
      return {true, std::string(command)};
    }
  }
  // The whole forms are shorter than any window that stops before the end.
  if (window.size() == t.size() && listed(kDirectWholes, lower)) return {true, std::nullopt};

  const auto words = split_words(lower, 3);
  if (words.empty()) return {};
  if (listed(kFusedForms, trim_punctuation(words[0]))) return {true, extract_rest_after_tokens(t, 1)};
  if (words.size() == 1) return {};

  const std::string_view w0 = trim_punctuation(words[0]);
  const std::string_view w1 = trim_punctuation(words[1]);
  if ((is_greeting(w0) || w0 == "a") && is_kuv_variant(w1)) return {true, extract_rest_after_tokens(t, 2)};
  return {};
}

}  // namespace wexlor::services::wake_word
