#pragma once

// The browsers' own localised texts that mark a tab using the microphone,
// camera or screen. The rows are data (data/*.tsv, compiled in); each key is
// "<browser>:<language>:<purpose>".
//
//   tab indicator    Safari's toolbar mute button of the capturing tab
//   capture buttons  Safari's per-tab media-capture buttons
//   title phrases    the phrase Chromium-based browsers put around a
//                    capturing tab's title (prefix, then suffix)

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "phrase_matcher.h"

namespace quorbel::core {

struct LabelRow {
  std::string key;
  std::string text;
};

struct PhraseRow {
  std::string key;
  std::string prefix;
  std::string suffix;
};

// A table of whole labels, also held folded (cleaned, trimmed, lower-cased)
// for look-up.
class LabelTable {
 public:
  explicit LabelTable(std::vector<LabelRow> rows);
  const std::vector<LabelRow>& rows() const { return rows_; }
  bool containsFolded(const std::string& folded) const { return folded_.contains(folded); }

 private:
  std::vector<LabelRow> rows_;
  std::unordered_set<std::string> folded_;
};

// The title phrases with their cleaned forms and a matcher over the cleaned
// suffixes that are long enough to count.
class PhraseTable {
 public:
  explicit PhraseTable(std::vector<PhraseRow> rows);
  const std::vector<PhraseRow>& rows() const { return rows_; }

  // Whether some row marks this cleaned title.
  bool marks(std::string_view cleanedTitle) const;

 private:
  std::vector<PhraseRow> rows_;
  std::vector<std::string> cleanedPrefixes_;
  std::vector<bool> prefixMatters_;
  PhraseMatcher suffixes_;
};

const LabelTable& tabIndicatorTable();
const LabelTable& captureButtonsTable();
const PhraseTable& titlePhrasesTable();

// Parses a table file: one row a line, fields separated by TAB, "#" starts a
// comment line, and "\u{HEX}" writes a character that would be invisible in
// the file (no-break spaces, direction marks). Exposed for the tests.
std::vector<std::vector<std::string>> parseTableText(std::string_view data);

}  // namespace quorbel::core
