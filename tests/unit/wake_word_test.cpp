// The wake-phrase matcher: which transcripts address the assistant, and the command cut from them.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/wake_word.hpp"

namespace wake_word_test {

using wexlor::services::wake_word::detect_hey_kuv;
using wexlor::services::wake_word::extract_rest_after_tokens;
using wexlor::services::wake_word::is_kuv_variant;
using wexlor::services::wake_word::levenshtein;
using wexlor::services::wake_word::WakeWordResult;

const std::optional<std::string> kNone;

WakeWordResult dictation() { return {false, std::nullopt}; }
WakeWordResult bare() { return {true, std::nullopt}; }
WakeWordResult action(std::string command) { return {true, std::move(command)}; }

TEST(WakeWord, ClassifiesTranscripts) {
  struct Case {
    const char* transcript;
    WakeWordResult expected;
  };
  const Case cases[] = {
      // Nothing to match.
      {"", dictation()},
      {"   \t\n ", dictation()},
      // The direct forms: the command keeps its letter case; only white space is trimmed after
      // the prefix, so a comma after "Hey Kuv " stays.
      {"Hey Kuv, add a task", action("add a task")},
      {"HEY KUV please call Sam", action("please call Sam")},
      {"Hey Kuv , add a task", action(", add a task")},
      {"  Hey Kuv,   add milk  ", action("add milk")},
      // The bare phrase in its forms.
      {"Hey Kuv", bare()},
      {"hey kuv.", bare()},
      {"Hey Kuv!", bare()},
      {"Hey Kuv, ", bare()},
      {"Hey Kuv?", bare()},
      // Two words, each with its punctuation trimmed.
      {"Hey. Kuv. Add milk.", action("Add milk.")},
      {"Hay koov what is due today", action("what is due today")},
      {"Hey kuve add milk", action("add milk")},
      {"They kuv add milk", action("add milk")},
      {"Heya kuv's list please", action("list please")},
      // Fused first words, exact after punctuation trimming.
      {"Heykuv, open the report", action("open the report")},
      {"Heykuv", bare()},
      {"heykuvern. what now", action("what now")},
      {"Heykuvx open", dictation()},
      // The greeting heard as the article.
      {"A kuv said hello", action("said hello")},
      // Misheard greetings too far from "hey", and the phrase not at the start: dictation.
      {"Hi kuv add milk", dictation()},
      {"Hello kuv", dictation()},
      {"Hey there kuv", dictation()},
      {"I told him hey kuv add milk", dictation()},
      {"kuv", dictation()},
      {"Hey Kevin, how are you", dictation()},
      // Unicode white space separates words like a space does.
      {"Hey\u00a0Kuv\u3000book a room", action("book a room")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    EXPECT_EQ(detect_hey_kuv(c.transcript), c.expected);
  }
}

TEST(WakeWord, NameFormsAndEditDistance) {
  for (const char* word : {"kuv", "kov", "kuvv", "koov", "kouv", "kuvs", "kuv's", "kuvern", "kuve", "kv", "guv"}) {
    EXPECT_TRUE(is_kuv_variant(word)) << word;
  }
  for (const char* word : {"kevin", "cove", "k", "kuvvv", ""}) EXPECT_FALSE(is_kuv_variant(word)) << word;
  // Any letter case: the word is lower-cased here, not only by its callers.
  for (const char* word : {"KUV", "Kov", "KuVs", "GUV"}) EXPECT_TRUE(is_kuv_variant(word)) << word;
  EXPECT_FALSE(is_kuv_variant("KEVIN"));

  EXPECT_EQ(levenshtein("", "hey"), 3u);
  EXPECT_EQ(levenshtein("hey", ""), 3u);
  EXPECT_EQ(levenshtein("heya", "hey"), 1u);
  EXPECT_EQ(levenshtein("hi", "hey"), 2u);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  // Characters, not bytes: an accented letter is one substitution.
  EXPECT_EQ(levenshtein("héy", "hey"), 1u);
  EXPECT_EQ(levenshtein("kûv", "kuv"), 1u);
}

TEST(WakeWord, RestAfterTokens) {
  EXPECT_EQ(extract_rest_after_tokens("one two", 2), kNone);
  EXPECT_EQ(extract_rest_after_tokens("one two ,. three", 2), std::optional<std::string>("three"));
  EXPECT_EQ(extract_rest_after_tokens("one , . x", 1), std::optional<std::string>(". x"));
  EXPECT_EQ(extract_rest_after_tokens("one", 2), kNone);
  EXPECT_EQ(extract_rest_after_tokens("one two   ", 2), kNone);
  EXPECT_EQ(extract_rest_after_tokens("one two ., ", 2), kNone);
  EXPECT_EQ(extract_rest_after_tokens("One Two Three Four", 2), std::optional<std::string>("Three Four"));
}

// A transcript laid over three pages whose middle one cannot be read: the matcher may read the
// head (the first page) and the last byte (trimming), and nothing else. The bound: a transcript
// of any length costs the matcher its first two words (the 20 MB transcript cost 3 s and
// 575 MB), so the unreadable page is never touched.
class GuardedTranscript {
 public:
  explicit GuardedTranscript(std::string_view head) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* mapped = ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(mapped);
    std::memset(base_, 'x', 3 * page_);
    std::memcpy(base_ + page_ - head.size(), head.data(), head.size());
    ::mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedTranscript() { ::munmap(base_, 3 * page_); }
  GuardedTranscript(const GuardedTranscript&) = delete;
  GuardedTranscript& operator=(const GuardedTranscript&) = delete;

  // From the head's first byte to the end of the third page.
  std::string_view text(std::size_t head_size) const { return {base_ + page_ - head_size, head_size + 2 * page_}; }

 private:
  std::size_t page_;
  char* base_ = nullptr;
};

TEST(WakeWord, LooksOnlyAtTheFirstWords) {
  struct Case {
    const char* head;
    bool detected;
  };
  const Case cases[] = {
      {"hello there ", false},         // two words: the third is never read
      {"They said ", false},           // a greeting-like word, then no name
      {"hey kuvvvvvvvvvvvvv", false},  // a second word longer than any form stops the reading
      {"  heykuvxxxxxxxxxxx", false},  // so does a first one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string_view head(c.head);
    GuardedTranscript transcript(head);
    EXPECT_EQ(detect_hey_kuv(transcript.text(head.size())).detected, c.detected);
  }
}

}  // namespace wake_word_test
