#include "ingest/tool_result_line.h"

#include <simdjson.h>

#include "ingest/json_escape_check.h"
#include "ingest/log_parser.h"

namespace ravelind {
namespace {

namespace od = simdjson::ondemand;

static_assert(kLinePadding >= kEscapeCheckPadding);

// Tool results nest a few levels deep; anything deeper is left to the full parse, whose own limit
// is far above this one.
constexpr int kMaxDepth = 64;

od::parser& toolResultParser() {
  thread_local od::parser parser;
  return parser;
}

bool ok(simdjson::error_code error) { return error == simdjson::SUCCESS; }

bool walkValue(od::value value, int depth);

// Goes through every value of the object, checking each as a full parse would. The escapes of
// strings and keys were checked for the whole line beforehand; everything else is checked here.
bool walkObject(od::object object, int depth) {
  for (auto result : object) {
    od::field field;
    if (!ok(std::move(result).get(field)) || !walkValue(field.value(), depth + 1)) return false;
  }
  return true;
}

bool walkValue(od::value value, int depth) {
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (!ok(value.type().get(type))) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      return ok(value.get_object().get(object)) && walkObject(object, depth);
    }
    case od::json_type::array: {
      od::array array;
      if (!ok(value.get_array().get(array))) return false;
      for (auto result : array) {
        od::value element;
        if (!ok(std::move(result).get(element)) || !walkValue(element, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      od::raw_json_string string;
      return ok(value.get_raw_json_string().get(string));
    }
    case od::json_type::number: {
      od::number number;
      return ok(value.get_number().get(number));
    }
    case od::json_type::boolean: {
      bool boolean = false;
      return ok(value.get_bool().get(boolean));
    }
    case od::json_type::null: {
      bool isNull = false;
      return ok(value.is_null().get(isNull)) && isNull;
    }
  }
  return false;
}

// The readers below give false to decline the line: it may not be valid, or a full parse may find
// more in it than its header.

// A header field: its first occurrence decides, as a field lookup finds the first.
bool readHeaderString(od::value value, int depth, bool& seen, std::optional<std::string_view>& into) {
  if (seen) return walkValue(value, depth);
  seen = true;
  od::json_type type;
  if (!ok(value.type().get(type))) return false;
  if (type != od::json_type::string) return walkValue(value, depth);
  std::string_view text;
  if (!ok(value.get_string().get(text))) return false;
  into = text;
  return true;
}

// The value as an object to look into. A value of another type is walked instead, and `fine` tells
// how that went; so it does when the value is not valid.
std::optional<od::object> objectOrWalked(od::value value, int depth, bool& fine) {
  fine = false;
  od::json_type type;
  if (!ok(value.type().get(type))) return std::nullopt;
  if (type != od::json_type::object) {
    fine = walkValue(value, depth);
    return std::nullopt;
  }
  od::object object;
  if (!ok(value.get_object().get(object))) return std::nullopt;
  fine = true;
  return object;
}

// The field an object iteration gave, and its key as a full parse's lookup compares it.
bool fieldAndKey(simdjson::simdjson_result<od::field> result, od::field& field, std::string_view& key) {
  return ok(std::move(result).get(field)) && ok(field.unescaped_key().get(key));
}

// One block of the content list: declines when its first "type" is the string "text", a text
// block whose text a full parse would read.
bool readContentBlock(od::value value, int depth) {
  if (depth > kMaxDepth) return false;
  bool fine = false;
  std::optional<od::object> block = objectOrWalked(value, depth, fine);
  if (!block) return fine;
  bool typeSeen = false;
  for (auto result : *block) {
    od::field field;
    std::string_view key;
    if (!fieldAndKey(std::move(result), field, key)) return false;
    if (key == "type" && !typeSeen) {
      typeSeen = true;
      od::json_type blockType;
      if (!ok(field.value().type().get(blockType))) return false;
      if (blockType == od::json_type::string) {
        std::string_view name;
        if (!ok(field.value().get_string().get(name)) || name == "text") return false;
        continue;
      }
    }
    if (!walkValue(field.value(), depth + 1)) return false;
  }
  return true;
}

// The "message" object: its first "content" may be a text, or a list holding text blocks; either
// declines. Any other content is walked.
bool readMessage(od::value value, int depth) {
  bool fine = false;
  std::optional<od::object> message = objectOrWalked(value, depth, fine);
  if (!message) return fine;
  bool contentSeen = false;
  for (auto result : *message) {
    od::field field;
    std::string_view key;
    if (!fieldAndKey(std::move(result), field, key)) return false;
    od::value content = field.value();
    if (key != "content" || contentSeen) {
      if (!walkValue(content, depth + 1)) return false;
      continue;
    }
    contentSeen = true;
    od::json_type contentType;
    if (!ok(content.type().get(contentType)) || contentType == od::json_type::string) return false;
    if (contentType != od::json_type::array) {
      if (!walkValue(content, depth + 1)) return false;
      continue;
    }
    od::array blocks;
    if (!ok(content.get_array().get(blocks))) return false;
    for (auto element : blocks) {
      od::value block;
      if (!ok(std::move(element).get(block)) || !readContentBlock(block, depth + 2)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<ToolResultLine> readToolResultLine(std::string_view line) {
  if (!hasOnlyPlainEscapes(line)) return std::nullopt;
  od::document document;
  simdjson::padded_string_view padded(line.data(), line.size(), line.size() + kLinePadding);
  if (!ok(toolResultParser().iterate(padded).get(document))) return std::nullopt;
  od::object root;
  if (!ok(document.get_object().get(root))) return std::nullopt;

  ToolResultLine fields;
  bool typeSeen = false;
  bool sessionSeen = false;
  bool versionSeen = false;
  bool cwdSeen = false;
  bool branchSeen = false;
  bool timestampSeen = false;
  bool messageSeen = false;
  for (auto result : root) {
    od::field field;
    std::string_view key;
    if (!fieldAndKey(std::move(result), field, key)) return std::nullopt;
    od::value value = field.value();
    bool fine = true;
    if (key == "type" && !typeSeen) {
      typeSeen = true;
      std::string_view type;
      if (!ok(value.get_string().get(type)) || type != "user") return std::nullopt;
    } else if (key == "sessionId") {
      fine = readHeaderString(value, 1, sessionSeen, fields.sessionId);
    } else if (key == "version") {
      fine = readHeaderString(value, 1, versionSeen, fields.version);
    } else if (key == "cwd") {
      fine = readHeaderString(value, 1, cwdSeen, fields.cwd);
    } else if (key == "gitBranch") {
      fine = readHeaderString(value, 1, branchSeen, fields.gitBranch);
    } else if (key == "timestamp") {
      fine = readHeaderString(value, 1, timestampSeen, fields.timestamp);
    } else if (key == "message" && !messageSeen) {
      messageSeen = true;
      fine = readMessage(value, 1);
    } else {
      fine = walkValue(value, 1);
    }
    if (!fine) return std::nullopt;
  }
  // Nothing may follow the object.
  if (!typeSeen || document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return fields;
}

}  // namespace ravelind
