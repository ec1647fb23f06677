/*
 * Splits text into records with a small state machine, one call of next_record per record. The
 * position carries over between calls, and the text is only viewed, so the caller must keep it
 * alive while reading.
 */
#include "agent/tools/csv_reader.hpp"

namespace agent {

CsvReader::CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

std::optional<std::vector<std::string>> CsvReader::next_record() {
  // Empty lines are no records.
  while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;

  enum class State { FieldStart, Unquoted, Quoted, AfterQuote };
  std::vector<std::string> fields;
  std::string field;
  State state = State::FieldStart;
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (state == State::Quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (pos_ < text_.size() && text_[pos_] == '"') {
        // The pair "" inside quotes stands for one quote, so a,"b ""c""", gives a, then b "c",
        // then an empty field.
        field.push_back('"');
        ++pos_;
      } else {
        state = State::AfterQuote;
      }
      continue;
    }
    if (c == delimiter_) {
      fields.push_back(std::move(field));
      field.clear();
      state = State::FieldStart;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      break;
    }
    if (state == State::FieldStart && c == '"') {
      state = State::Quoted;
      continue;
    }
    // A quote inside an unquoted field, or text after a closing quote, is kept as it stands.
    field.push_back(c);
    state = State::Unquoted;
  }
  // The last field has no delimiter after it, so it is added here, also when the text ends inside
  // open quotes.
  fields.push_back(std::move(field));
  return fields;
}

}  // namespace agent
