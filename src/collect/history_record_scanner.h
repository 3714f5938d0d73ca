// Follows the JSON text of a usage history a byte at a time and tells where each record (a value
// directly inside the top-level array) begins and ends, without parsing it: strings (with their
// escapes) and nesting are followed, nothing else is looked at.
//
// Used where a file is taken apart without a parse: to find the lengths of the records of a file
// this program wrote, and to pick out the records of a damaged one.
#pragma once

namespace ravelind {

class HistoryRecordScanner {
 public:
  enum class Step : unsigned char {
    other,        // inside a record or a string, or between records
    recordBegin,  // this byte opens a record ("{" or "[" inside the array)
    recordEnd,    // this byte closes the record opened last
    arrayEnd,     // this byte closes the top-level array
  };

  Step next(char c) {
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        inString_ = false;
      return Step::other;
    }
    switch (c) {
      case '"':
        inString_ = true;
        return Step::other;
      case '{':
      case '[':
        return ++depth_ == 2 ? Step::recordBegin : Step::other;
      case '}':
      case ']':
        --depth_;
        if (depth_ == 1) return Step::recordEnd;
        return depth_ == 0 ? Step::arrayEnd : Step::other;
      default:
        return Step::other;
    }
  }

  // 0 before the array and after it, 1 between its records, 2 or more inside a record.
  int depth() const { return depth_; }
  // Whether the byte just taken was inside a string (or opened or closed one).
  bool inString() const { return inString_; }

 private:
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

}  // namespace ravelind
