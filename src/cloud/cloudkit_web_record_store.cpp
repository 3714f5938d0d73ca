/*
 * Implements a record store over the JSON interface of CloudKit Web Services: operations become
 * request bodies, and answers become records, results per record or typed errors. Calls reach
 * Impl, whose exchange() adds the tokens, sends, stores a renewed web-auth token and parses;
 * request() adds the checks on the whole answer, while callers that treat some failures as
 * outcomes use exchange() directly. One parser serves these answers, so an element is valid only
 * until the next parse and values must be copied out before that. Saving uploads attachments
 * first, then sends the record, and looks it up again when the answer is lost.
 */
#include "cloud/cloudkit_web_record_store.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "cloud/cloud_unavailable.h"
#include "cloud/installation_identity.h"
#include "cloud/pairing_broker_state.h"
#include "cloud/record_store_error.h"
#include "json/json_writer.h"
#include "model/fleet_error.h"
#include "platform/percent_encoding.h"

namespace ravelind {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// One field as it travels: its JSON form, and what identifies its value when a stored record is
// compared with a save whose answer was lost.
struct WireField {
  std::string json;
  // The type plus the text, base64, milliseconds or file checksum. encodeFields and decodeRecord
  // must build it alike, or a save that went through looks like a conflict.
  std::string identity;
};
using WireFields = std::map<std::string, WireField, std::less<>>;

// An error as the service words it, for a whole answer or for one entry of it. The code decides
// which exception follows; redirectURL is used by signInAddress alone.
struct ServerError {
  std::string code;
  std::string reason;
  std::optional<std::chrono::seconds> retryAfter;
  std::string redirectURL;
  // The HTTP status of the whole answer; errors of single entries are given 200.
  long status = 0;
};

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string zoneIDJson(std::string_view zone) { return R"({"zoneName":)" + jsonString(zone) + "}"; }

// Not an object, no such key and a value that is not a string all give nothing. The view points
// into the parser's document and is invalid after the next parse.
std::optional<std::string_view> stringAt(element e, std::string_view key) {
  std::string_view value;
  if (e.type() != simdjson::dom::element_type::OBJECT || e[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<element> memberAt(element e, std::string_view key) {
  element value;
  if (e.type() != simdjson::dom::element_type::OBJECT || e[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// A missing key or a value that is not an array gives an empty list, so callers cannot tell either
// from an empty array.
std::vector<element> arrayAt(element e, std::string_view key) {
  std::vector<element> items;
  simdjson::dom::array array;
  if (e.type() == simdjson::dom::element_type::OBJECT && e[key].get(array) == simdjson::SUCCESS) {
    for (element item : array) items.push_back(item);
  }
  return items;
}

// An element counts as an error only if it holds a string serverErrorCode; the other members are
// optional.
std::optional<ServerError> serverErrorIn(element e, long status) {
  std::optional<std::string_view> code = stringAt(e, "serverErrorCode");
  if (!code) return std::nullopt;
  ServerError error;
  error.code = std::string(*code);
  error.reason = std::string(stringAt(e, "reason").value_or(""));
  error.redirectURL = std::string(stringAt(e, "redirectURL").value_or(""));
  error.status = status;
  if (auto retry = memberAt(e, "retryAfter")) {
    double seconds = 0;
    if (retry->get(seconds) == simdjson::SUCCESS && seconds > 0) {
      // Rounds a fraction up to the next whole second and caps the whole part at one day: 2.5
      // gives 2 + 1 = 3, and 30 stays 30. Zero, a negative number or a value that is no number
      // leaves retryAfter empty.
      error.retryAfter = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, 86'400.0)) +
                                              (seconds > static_cast<std::int64_t>(seconds) ? 1 : 0));
    }
  }
  return error;
}

bool isUnavailableCode(std::string_view code) {
  return code == "THROTTLED" || code == "TRY_AGAIN_LATER" || code == "INTERNAL_ERROR";
}

// Codes with a meaning of their own get a matching exception. The rest become an Error with the
// HTTP status as its code and a text in which the tokens are masked, since the service's reason
// could quote them.
[[noreturn]] void throwServerError(const ServerError& error, const std::vector<std::string>& secrets) {
  const std::string& code = error.code;
  if (code == "AUTHENTICATION_REQUIRED") throw FleetError::notAuthenticated();
  if (code == "AUTHENTICATION_FAILED") throw FleetError::configuration(kCloudKitAuthenticationFailedMessage);
  if (isUnavailableCode(code)) throw CloudUnavailable(error.retryAfter);
  if (code == "QUOTA_EXCEEDED") throw FleetError::network(kCloudKitQuotaMessage);
  if (code == "ZONE_NOT_FOUND") throw recordStoreError(RecordStoreErrorCode::zoneNotFound, "The zone does not exist.");
  std::string description = "CloudKit refused the request: " + code + (error.reason.empty() ? "" : ": " + error.reason);
  throw Error(std::string(kCloudKitWebErrorDomain), error.status, maskSecrets(std::move(description), secrets));
}

// Gives the same mapping as a value, for results that carry an error per record instead of ending
// the whole call. Of a derived exception only the Error part is kept.
Error serverErrorValue(const ServerError& error, const std::vector<std::string>& secrets) {
  try {
    throwServerError(error, secrets);
  } catch (const Error& thrown) {
    return thrown;
  }
}

// Floor rounds toward the past before the epoch too: half a millisecond before it gives -1, where
// truncation would give 0.
std::int64_t millisecondsOf(Date date) {
  return std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// valueJson must already be valid JSON, quotes included, as it is inserted unchanged. Type STRING
// with the text Ab gives an object whose value is "Ab" and the identity STRING:Ab.
WireField typedField(std::string_view type, const std::string& valueJson, std::string identity) {
  return {R"({"type":")" + std::string(type) + R"(","value":)" + valueJson + "}", std::string(type) + ":" + identity};
}

std::string minified(element e) { return simdjson::minify(e); }

// No answer came. A certificate that is not trusted will not mend itself, so it is a setting to fix
// (a proxy's CA), not a pause.
[[noreturn]] void throwUnreachable(const WebConnectionFailure& failure) {
  if (failure.cause() == WebConnectionFailure::Cause::certificateRefused) {
    throw FleetError::configuration(kCloudKitCertificateMessage);
  }
  throw CloudUnavailable();
}

}  // namespace

// Container and environment are part of the item's name, so each pair keeps its own token:
// container C and environment E give cloudkit-api-token:C:E.
std::string apiTokenItem(const CloudKitWebConfiguration& configuration) {
  return "cloudkit-api-token:" + configuration.container + ":" + configuration.environment;
}

std::string webAuthTokenItem(const CloudKitWebConfiguration& configuration) {
  return "cloudkit-web-auth-token:" + configuration.container + ":" + configuration.environment;
}

// The working state behind the store. It has no lock of its own although exchange() changes the
// tokens and the parser, so calls must come one at a time, as the mutex of CloudKitTransport
// arranges.
struct CloudKitWebRecordStore::Impl {
  CloudKitWebConfiguration configuration;
  std::shared_ptr<SecretStore> secrets;
  CloudKitWebClient client;
  // Owns the document of the last answer; each parse overwrites it.
  simdjson::dom::parser parser;
  // Filled by accountStatus() or by the first userRecordName() call, then reused.
  std::optional<std::string> userRecordName;
  // The tokens of the request under way, for masking.
  std::vector<std::string> tokens;

  // client is built from the member configuration, not from the moved-from c, and so relies on
  // configuration being declared before it.
  Impl(CloudKitWebConfiguration c, std::shared_ptr<SecretStore> s)
      : configuration(std::move(c)), secrets(std::move(s)), client(configuration.client) {}

  // Container C, environment E, database private and operation records/lookup give
  // /database/1/C/E/private/records/lookup.
  std::string path(std::string_view database, std::string_view operation) const {
    return "/database/1/" + percentEncoded(configuration.container) + "/" + percentEncoded(configuration.environment) +
           "/" + std::string(database) + "/" + std::string(operation);
  }

  // Both tokens are read anew for each request, so one stored from the last answer is used by the
  // next request.
  std::optional<std::string> apiToken() { return readKeychainItem(*secrets, apiTokenItem(configuration)); }
  std::optional<std::string> webAuthToken() { return readKeychainItem(*secrets, webAuthTokenItem(configuration)); }

  // The query of a request: the API token and, unless `signedOut`, the web-auth token. Throws
  // notAuthenticated when a token is missing.
  std::vector<QueryItem> credentials(bool signedOut) {
    std::optional<std::string> api = apiToken();
    if (!api || api->empty()) throw FleetError::notAuthenticated();
    std::vector<QueryItem> query{{"ckAPIToken", *api}};
    // Starts the list afresh: index 0 is the API token and index 1 the web-auth token, an order
    // exchange() relies on.
    tokens = {*api};
    if (!signedOut) {
      std::optional<std::string> web = webAuthToken();
      if (!web || web->empty()) throw FleetError::notAuthenticated();
      query.emplace_back("ckWebAuthToken", *web);
      tokens.push_back(*web);
    }
    return query;
  }

  // Sends one request and returns the answer's JSON and status. Connection failures pass as
  // WebConnectionFailure; the answer's new web-auth token is stored before anything else.
  std::pair<element, long> exchange(std::string_view database, std::string_view operation,
                                    const std::optional<std::string>& json, bool signedOut = false) {
    std::vector<QueryItem> query = credentials(signedOut);
    // Changes go out on a connection of their own, so that libcurl never sends one twice.
    Repeat repeat = operation.ends_with("/modify") ? Repeat::harmful : Repeat::harmless;
    WebResponse response = json ? client.post(path(database, operation), query, *json, repeat)
                                : client.get(path(database, operation), query);
    // Written only when it differs from the token just sent, at index 1. A signed-out request sent
    // none and leaves the stored one alone. The new token joins the list so that it is masked as
    // well.
    if (response.webAuthToken && !signedOut && (tokens.size() < 2 || *response.webAuthToken != tokens[1])) {
      writeKeychainItem(*secrets, *response.webAuthToken, webAuthTokenItem(configuration));
      tokens.push_back(*response.webAuthToken);
    }
    element root;
    if (parser.parse(response.body).get(root) != simdjson::SUCCESS) {
      // Without JSON only the status is left to judge by: 429 and 5xx mean try later, and 421
      // means sign in.
      if (response.status == 429 || response.status >= 500) throw CloudUnavailable();
      if (response.status == 421) throw FleetError::notAuthenticated();
      throw FleetError::network(kCloudKitUnreadableMessage);
    }
    // root refers to the parser's document, so it must be used up before the next exchange or
    // upload.
    return {root, response.status};
  }

  // As `exchange`, failing on any error of the whole request (or an answer that is not an
  // object); a connection failure becomes CloudUnavailable.
  element request(std::string_view database, std::string_view operation, const std::optional<std::string>& json,
                  bool signedOut = false) {
    try {
      auto [root, status] = exchange(database, operation, json, signedOut);
      failOnRequestError(root, status);
      return root;
    } catch (const WebConnectionFailure& failure) {
      // save() calls exchange() itself to avoid this translation, since it has to see the lost
      // connection in order to look the record up.
      throwUnreachable(failure);
    }
  }

  void failOnRequestError(element root, long status) {
    if (std::optional<ServerError> error = serverErrorIn(root, status)) {
      // With 401 or 421 the sign-in is taken to be at fault whatever the code says, so another
      // code is replaced and ends as notAuthenticated. AUTHENTICATION_FAILED is kept, as it leads
      // to a configuration error instead.
      if (status == 421 || status == 401) {
        if (error->code != "AUTHENTICATION_FAILED") error->code = "AUTHENTICATION_REQUIRED";
      }
      throwServerError(*error, tokens);
    }
    // From here on the answer named no error code. Status 200 with a JSON object is the one
    // combination that passes.
    if (status == 421) throw FleetError::notAuthenticated();
    if (status == 429 || status >= 500) throw CloudUnavailable();
    if (status != 200 || root.type() != simdjson::dom::element_type::OBJECT) {
      throw FleetError::network(kCloudKitUnreadableMessage);
    }
  }

  std::string callerName() {
    element root = request("public", "users/caller", std::nullopt);
    std::optional<std::string_view> name = stringAt(root, "userRecordName");
    std::vector<element> users = arrayAt(root, "users");
    // The name may stand at the top of the answer or in the first entry of users; the one at the
    // top wins.
    if (!name && !users.empty()) name = stringAt(users.front(), "userRecordName");
    if (!name || name->empty()) throw FleetError::network(kCloudKitUnreadableMessage);
    return std::string(*name);
  }

  // --- records ---

  WireFields encodeFields(std::string_view zone, const Record& record) {
    WireFields fields;
    // Attachments are gathered here and uploaded together after the loop, so a record with an
    // oversized one fails before any of them is sent.
    std::vector<std::pair<std::string, RecordBytes>> attachments;
    for (const auto& [name, value] : record.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        fields[name] = typedField("STRING", jsonString(*text), *text);
      } else if (const auto* bytes = std::get_if<RecordBytes>(&value)) {
        std::string encoded = encodeBase64(*bytes);
        fields[name] = typedField("BYTES", jsonString(encoded), encoded);
      } else if (const auto* date = std::get_if<Date>(&value)) {
        // Parts of a date finer than a millisecond are dropped, so the text sent and the text read
        // back can compare equal.
        std::string ms = std::to_string(millisecondsOf(*date));
        fields[name] = typedField("TIMESTAMP", ms, ms);
      } else {
        RecordBytes content = attachmentBytes(std::get<FileAttachment>(value), record.name, name);
        if (content.size() > kMaxWebAttachmentBytes) {
          throw recordStoreError(RecordStoreErrorCode::limitExceeded,
                                 "The attachment \"" + name + "\" of record " + record.name + " holds " +
                                     std::to_string(content.size()) +
                                     " bytes; CloudKit Web Services take at most 15 MB (15,728,640 bytes) per file.");
        }
        attachments.emplace_back(name, std::move(content));
      }
    }
    if (!attachments.empty()) uploadAttachments(zone, record, attachments, fields);
    return fields;
  }

  // Works in two steps: one request asks for an upload address per attachment, then each file's
  // bytes are posted to its address. The singleFile object of that answer becomes the field's
  // value in the record that save() sends afterwards.
  void uploadAttachments(std::string_view zone, const Record& record,
                         const std::vector<std::pair<std::string, RecordBytes>>& attachments, WireFields& fields) {
    std::string body = R"({"tokens":[)";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      if (i > 0) body += ",";
      body += R"({"fieldName":)" + jsonString(attachments[i].first) + R"(,"recordName":)" + jsonString(record.name) +
              R"(,"recordType":)" + jsonString(record.type) + "}";
    }
    body += R"(],"zoneID":)" + zoneIDJson(zone) + "}";
    element root = request("private", "assets/upload", body);
    // Copied into strings because parsing each upload's answer below invalidates root.
    std::map<std::string, std::string, std::less<>> urls;
    for (element token : arrayAt(root, "tokens")) {
      auto field = stringAt(token, "fieldName");
      auto url = stringAt(token, "url");
      if (field && url) urls[std::string(*field)] = std::string(*url);
    }
    for (const auto& [field, bytes] : attachments) {
      auto url = urls.find(field);
      // An attachment that was given no address ends the save before the record is sent.
      if (url == urls.end()) throw FleetError::network(kCloudKitUnreadableMessage);
      WebResponse uploaded;
      try {
        uploaded = client.postBytesTo(url->second, bytes);
      } catch (const WebConnectionFailure& failure) {
        throwUnreachable(failure);
      }
      element answer;
      // Tested before parsing, since the answer of an overloaded server need not be JSON.
      if (uploaded.status == 429 || uploaded.status >= 500) throw CloudUnavailable();
      if (uploaded.status != 200 || parser.parse(uploaded.body).get(answer) != simdjson::SUCCESS) {
        throw FleetError::network(kCloudKitUnreadableMessage);
      }
      std::optional<element> singleFile = memberAt(answer, "singleFile");
      if (!singleFile || singleFile->type() != simdjson::dom::element_type::OBJECT) {
        throw FleetError::network(kCloudKitUnreadableMessage);
      }
      std::string checksum(stringAt(*singleFile, "fileChecksum").value_or(""));
      // The object goes back to the service as it came, apart from white space. The checksum is
      // the identity, which lets a later comparison do without downloading the file.
      fields[field] = typedField("ASSETID", minified(*singleFile), checksum);
    }
  }

  // The stored record's fields as they travel, and its tag; nothing when there is no such record.
  struct StoredRecord {
    std::string type;
    std::string changeTag;
    // Holds attachments too, by checksum, even when record lacks them because nothing was
    // downloaded.
    WireFields fields;
    Record record;
  };

  // With download false the record comes back without its attachments, which is enough for
  // confirmAfterLostAnswer. Nothing is returned when the service says NOT_FOUND, for the whole
  // answer or for the entry, or when no entry bears the name.
  std::optional<StoredRecord> lookup(std::string_view zone, std::string_view name, bool download) {
    std::string body = R"({"records":[{"recordName":)" + jsonString(name) + R"(}],"zoneID":)" + zoneIDJson(zone) + "}";
    element root;
    try {
      // exchange() and not request(), as NOT_FOUND has to be recognised before failOnRequestError
      // would throw it.
      auto [answer, status] = exchange("private", "records/lookup", body);
      if (auto error = serverErrorIn(answer, status); error && error->code == "NOT_FOUND") return std::nullopt;
      failOnRequestError(answer, status);
      root = answer;
    } catch (const WebConnectionFailure& failure) {
      throwUnreachable(failure);
    }
    for (element found : arrayAt(root, "records")) {
      // An entry without a recordName compares unequal and is skipped as well.
      if (stringAt(found, "recordName") != name) continue;
      if (auto error = serverErrorIn(found, 200)) {
        if (error->code == "NOT_FOUND") return std::nullopt;
        throwServerError(*error, tokens);
      }
      return decodeRecord(found, download);
    }
    return std::nullopt;
  }

  // Fills both forms of the record in one pass: values for callers and wire fields for comparing.
  // A missing type, tag or name becomes an empty string, while a field of unknown type or with an
  // unfit value fails the whole record instead of being left out.
  StoredRecord decodeRecord(element found, bool download) {
    StoredRecord stored;
    stored.type = std::string(stringAt(found, "recordType").value_or(""));
    stored.changeTag = std::string(stringAt(found, "recordChangeTag").value_or(""));
    stored.record.type = stored.type;
    stored.record.name = std::string(stringAt(found, "recordName").value_or(""));
    stored.record.changeTag = stored.changeTag;
    // Downloads below reuse the parser, so everything is taken out of this answer first.
    std::vector<std::pair<std::string, std::string>> downloads;
    if (auto fields = memberAt(found, "fields"); fields && fields->type() == simdjson::dom::element_type::OBJECT) {
      for (auto [key, field] : object(*fields)) {
        std::string name(key);
        std::string type(stringAt(field, "type").value_or(""));
        std::optional<element> value = memberAt(field, "value");
        auto unknown = [&] {
          return recordStoreError(RecordStoreErrorCode::incompatibleVersion,
                                  "The field \"" + name + "\" of record " + stored.record.name +
                                      " holds a value of type " + (type.empty() ? std::string("(none)") : type) +
                                      ", which this program does not read.");
        };
        if (!value) throw unknown();
        std::string_view text;
        std::int64_t integer = 0;
        double real = 0;
        if (type == "STRING" && value->get(text) == simdjson::SUCCESS) {
          stored.record.fields[name] = std::string(text);
          stored.fields[name] = typedField(type, jsonString(text), std::string(text));
        } else if (type == "BYTES" && value->get(text) == simdjson::SUCCESS) {
          std::optional<SecureBytes> bytes = decodeBase64(text);
          // Text that cannot be decoded as base64 is treated like an unknown type.
          if (!bytes) throw unknown();
          stored.record.fields[name] = RecordBytes(bytes->span().begin(), bytes->span().end());
          stored.fields[name] = typedField(type, jsonString(text), std::string(text));
        } else if (type == "TIMESTAMP" &&
                   (value->get(integer) == simdjson::SUCCESS ||
                    (value->get(real) == simdjson::SUCCESS && (integer = static_cast<std::int64_t>(real), true)))) {
          // An integer is taken as it is; a number with a fraction was cut toward zero in the
          // condition above, so 1500.7 becomes 1500. The comma expression there makes the
          // assignment count as true even when the result is 0.
          stored.record.fields[name] = Date(std::chrono::milliseconds(integer));
          stored.fields[name] = typedField(type, std::to_string(integer), std::to_string(integer));
        } else if (type == "ASSETID" && value->type() == simdjson::dom::element_type::OBJECT) {
          std::string checksum(stringAt(*value, "fileChecksum").value_or(""));
          stored.fields[name] = typedField(type, minified(*value), checksum);
          std::optional<std::string_view> url = stringAt(*value, "downloadURL");
          if (download) {
            // A missing address matters only when the bytes are wanted; a comparison gets by with
            // the checksum.
            if (!url) throw unknown();
            downloads.emplace_back(name, std::string(*url));
          }
        } else {
          throw unknown();
        }
      }
    }
    // A failed download throws and gives up the whole record, so a caller that asked for downloads
    // does not get one with an attachment missing.
    for (auto& [name, url] : downloads)
      stored.record.fields[name] = FileAttachment::fromBytes(downloadAsset(url, name));
    return stored;
  }

  RecordBytes downloadAsset(std::string url, const std::string& field) {
    // The address leaves the file's name to the caller.
    for (auto at = url.find("${f}"); at != std::string::npos; at = url.find("${f}"))
      url.replace(at, 4, percentEncoded(field));
    WebResponse response;
    try {
      response = client.getFrom(url);
    } catch (const WebConnectionFailure& failure) {
      throwUnreachable(failure);
    }
    if (response.status == 429 || response.status >= 500) throw CloudUnavailable();
    // Only status 200 brings the file; the body of another answer must not pass as its bytes.
    if (response.status != 200) throw FleetError::network(kCloudKitUnreadableMessage);
    return RecordBytes(response.body.begin(), response.body.end());
  }

  // Builds a request with a single operation. Without a change tag it is a create, meant for a
  // name that does not exist yet; with one it is an update carrying the tag, by which the service
  // can tell that the stored record has moved on. Fields follow the map's name order.
  std::string modifyBody(std::string_view zone, const Record& record, const WireFields& fields) {
    std::string json = R"({"atomic":false,"operations":[{"operationType":")";
    json += record.changeTag ? "update" : "create";
    json += R"(","record":{"fields":{)";
    bool first = true;
    for (const auto& [name, field] : fields) {
      if (!first) json += ",";
      first = false;
      json += jsonString(name) + ":" + field.json;
    }
    json += "}";
    if (record.changeTag) json += R"(,"recordChangeTag":)" + jsonString(*record.changeTag);
    json += R"(,"recordName":)" + jsonString(record.name) + R"(,"recordType":)" + jsonString(record.type) + "}}]";
    json += R"(,"zoneID":)" + zoneIDJson(zone) + "}";
    return json;
  }

  // The conflict is a value here: save() hands it back among its results and does not throw it.
  RecordResult changedResult(const Record& record) {
    return {record.name,
            recordStoreError(RecordStoreErrorCode::serverRecordChanged,
                             "The record " + record.name + " changed in CloudKit since it was fetched."),
            std::nullopt};
  }

  // The save's answer was lost: the stored record tells what became of it.
  RecordResult confirmAfterLostAnswer(std::string_view zone, const Record& record, const WireFields& sent) {
    std::optional<StoredRecord> stored = lookup(zone, record.name, false);
    if (!stored) {
      if (!record.changeTag) throw CloudUnavailable();  // the create did not happen
      return changedResult(record);                     // deleted meanwhile
    }
    // The tag is still the one the caller fetched, so the update did not take effect. If t1 was
    // sent, a stored t1 means try again later, while a stored t2 means that some save went
    // through, perhaps this one, and the fields decide.
    if (record.changeTag && stored->changeTag == *record.changeTag) throw CloudUnavailable();
    // Equal sizes are checked before std::equal, which could otherwise run past the end of the
    // stored map. Both maps are sorted by name, so the pairs line up. A match is reported as
    // success with the stored tag.
    bool same = stored->type == record.type && stored->fields.size() == sent.size() &&
                std::equal(sent.begin(), sent.end(), stored->fields.begin(), [](const auto& a, const auto& b) {
                  return a.first == b.first && a.second.identity == b.second.identity;
                });
    if (same) return {record.name, std::nullopt, stored->changeTag};
    return changedResult(record);
  }

  std::vector<RecordResult> save(std::string_view zone, const Record& record) {
    if (record.name.empty() || record.type.empty()) {
      throw recordStoreError(RecordStoreErrorCode::invalidArguments, "A record needs a name and a type.");
    }
    // Outside the try block: a connection lost during an upload must not be taken for a lost save,
    // as the record has not been sent yet.
    WireFields fields = encodeFields(zone, record);
    element root;
    try {
      auto [answer, status] = exchange("private", "records/modify", modifyBody(zone, record, fields));
      failOnRequestError(answer, status);
      root = answer;
    } catch (const WebConnectionFailure&) {
      // The record may or may not have been stored, so it is read back rather than sent again,
      // which could conflict with its own first copy.
      return {confirmAfterLostAnswer(zone, record, fields)};
    }
    std::vector<RecordResult> results;
    // If the answer lists no records the results stay empty, which CloudKitTransport reports as an
    // unconfirmed write.
    for (element saved : arrayAt(root, "records")) {
      std::string name(stringAt(saved, "recordName").value_or(""));
      if (auto error = serverErrorIn(saved, 200)) {
        // All three mean that the record is not in the state the caller expected: it was changed,
        // it already exists, or it is gone.
        if (error->code == "CONFLICT" || error->code == "EXISTS" || error->code == "NOT_FOUND") {
          results.push_back(changedResult(record));
          // The result carries the name from the answer, because CloudKitTransport matches results
          // by name.
          results.back().name = name;
        } else {
          results.push_back({name, serverErrorValue(*error, tokens), std::nullopt});
        }
        continue;
      }
      std::optional<std::string_view> tag = stringAt(saved, "recordChangeTag");
      results.push_back({name, std::nullopt, tag ? std::optional<std::string>(*tag) : std::nullopt});
    }
    return results;
  }

  // Deletes in chunks of at most kMaxOperationsPerRequest; if that were 200, 450 names would go as
  // 200, 200 and 50. When a later request fails, its exception ends the call although earlier
  // chunks are already deleted. Repeating the call still works, since missing records come back as
  // unknownItem, which CloudKitTransport passes over. An empty list sends nothing.
  std::vector<RecordResult> remove(std::string_view zone, std::span<const std::string> names) {
    std::vector<RecordResult> results;
    for (std::size_t start = 0; start < names.size(); start += kMaxOperationsPerRequest) {
      std::span<const std::string> chunk =
          names.subspan(start, std::min(kMaxOperationsPerRequest, names.size() - start));
      std::string body = R"({"atomic":false,"operations":[)";
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i > 0) body += ",";
        // forceDelete is sent without a change tag, so a record goes even if it changed since it
        // was fetched.
        body += R"({"operationType":"forceDelete","record":{"recordName":)" + jsonString(chunk[i]) + "}}";
      }
      body += R"(],"zoneID":)" + zoneIDJson(zone) + "}";
      element root = request("private", "records/modify", body);
      for (element deleted : arrayAt(root, "records")) {
        std::string name(stringAt(deleted, "recordName").value_or(""));
        if (auto error = serverErrorIn(deleted, 200)) {
          // A record already gone gets a code of its own, so that the caller can tell it from
          // other failures.
          Error failure = error->code == "NOT_FOUND"
                              ? recordStoreError(RecordStoreErrorCode::unknownItem, "No record " + name + ".")
                              : serverErrorValue(*error, tokens);
          results.push_back({name, failure, std::nullopt});
        } else {
          results.push_back({name, std::nullopt, std::nullopt});
        }
      }
    }
    return results;
  }
};

CloudKitWebRecordStore::CloudKitWebRecordStore(CloudKitWebConfiguration configuration,
                                               std::shared_ptr<SecretStore> secrets)
    : impl_(std::make_unique<Impl>(std::move(configuration), std::move(secrets))) {}

// Defined where Impl is complete, as unique_ptr needs for deleting it.
CloudKitWebRecordStore::~CloudKitWebRecordStore() = default;

// Asks the service who the caller is: a name means available, and a notAuthenticated failure, such
// as a missing token, means noAccount. Other failures are thrown on, and the remaining
// AccountStatus values are not returned here.
AccountStatus CloudKitWebRecordStore::accountStatus() {
  try {
    impl_->userRecordName = impl_->callerName();
    return AccountStatus::available;
  } catch (const FleetError& error) {
    if (error.kase() == FleetError::Case::notAuthenticated) return AccountStatus::noAccount;
    throw;
  }
}

std::string CloudKitWebRecordStore::userRecordName() {
  // After accountStatus() has succeeded the name is known, and no further request is made.
  if (!impl_->userRecordName) impl_->userRecordName = impl_->callerName();
  return *impl_->userRecordName;
}

std::vector<std::string> CloudKitWebRecordStore::zoneNames() {
  element root = impl_->request("private", "zones/list", std::nullopt);
  std::vector<std::string> names;
  for (element zone : arrayAt(root, "zones")) {
    // Entries without a zone ID or name are left out.
    if (auto id = memberAt(zone, "zoneID")) {
      if (auto name = stringAt(*id, "zoneName")) names.emplace_back(*name);
    }
  }
  return names;
}

void CloudKitWebRecordStore::saveZone(std::string_view zone) {
  std::string body = R"({"operations":[{"operationType":"create","zone":{"zoneID":)" + zoneIDJson(zone) + "}}]}";
  element root;
  try {
    auto [answer, status] = impl_->exchange("private", "zones/modify", body);
    // The zone may have been created between the listing and this call, so EXISTS for the whole
    // answer counts as done. The loop below does the same for single entries.
    if (auto error = serverErrorIn(answer, status); error && error->code == "EXISTS") return;
    impl_->failOnRequestError(answer, status);
    root = answer;
  } catch (const WebConnectionFailure& failure) {
    throwUnreachable(failure);
  }
  for (element saved : arrayAt(root, "zones")) {
    if (auto error = serverErrorIn(saved, 200)) {
      // An existing zone is what a save wants.
      if (error->code == "EXISTS" || error->reason.find("already exists") != std::string::npos) continue;
      throwServerError(*error, impl_->tokens);
    }
  }
}

Record CloudKitWebRecordStore::fetchRecord(std::string_view zone, std::string_view name) {
  // The last argument asks for the attachments' bytes too, and each attachment takes a request of
  // its own.
  std::optional<Impl::StoredRecord> stored = impl_->lookup(zone, name, true);
  // CloudKitTransport turns this error back into an empty result.
  if (!stored) throw recordStoreError(RecordStoreErrorCode::unknownItem, "No record " + std::string(name) + ".");
  return std::move(stored->record);
}

std::vector<RecordResult> CloudKitWebRecordStore::saveRecord(std::string_view zone, const Record& record) {
  return impl_->save(zone, record);
}

std::vector<RecordResult> CloudKitWebRecordStore::deleteRecords(std::string_view zone,
                                                                std::span<const std::string> names) {
  return impl_->remove(zone, names);
}

// Sends users/caller without the web-auth token, expecting the service to refuse it and to name
// the sign-in page in redirectURL. That refusal is the success case, so it is tested before
// failOnRequestError would throw it.
std::string CloudKitWebRecordStore::signInAddress() {
  try {
    auto [root, status] = impl_->exchange("public", "users/caller", std::nullopt, true);
    std::optional<ServerError> error = serverErrorIn(root, status);
    if (error && (error->code == "AUTHENTICATION_REQUIRED" || status == 421) && !error->redirectURL.empty()) {
      return error->redirectURL;
    }
    impl_->failOnRequestError(root, status);
  } catch (const WebConnectionFailure& failure) {
    throwUnreachable(failure);
  }
  // Reached when the service answered without an error, so there is no address to give.
  throw FleetError::network(kCloudKitUnreadableMessage);
}

}  // namespace ravelind
