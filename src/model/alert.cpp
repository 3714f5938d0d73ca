/*
 * Writes an alert as a JSON object and reads it back; keys are written in the order of jsonKeyLess
 * but read by name, so the two lists may differ in order while their key spellings must agree.
 */
#include "model/alert.h"

namespace ravelind {

void JsonCodec<FleetAlert>::encode(JsonWriter& w, const FleetAlert& v) {
  w.beginObject();
  w.field("accountID", v.accountID);
  w.field("badge", v.badge);
  w.field("command", v.command);
  w.field("createdAt", v.createdAt);
  w.field("deviceIDs", v.deviceIDs);
  w.field("id", v.id);
  w.field("isRead", v.isRead);
  w.field("kind", v.kind);
  w.field("message", v.message);
  w.field("sessionID", v.sessionID);
  w.field("title", v.title);
  w.endObject();
}

FleetAlert JsonCodec<FleetAlert>::decode(JsonElement e) {
  ObjectReader r(e);
  FleetAlert v;
  v.id = r.required<std::string>("id");
  v.kind = r.required<AlertKind>("kind");
  v.title = r.required<std::string>("title");
  v.message = r.required<std::string>("message");
  v.badge = r.optional<std::string>("badge");
  v.command = r.optional<std::string>("command");
  // Required, so an alert that concerns no device needs an empty list, whereas the session and
  // account ids may be absent.
  v.deviceIDs = r.required<std::vector<std::string>>("deviceIDs");
  v.sessionID = r.optional<std::string>("sessionID");
  v.accountID = r.optional<std::string>("accountID");
  v.createdAt = r.required<Date>("createdAt");
  v.isRead = r.required<bool>("isRead");
  return v;
}

}  // namespace ravelind
