/*
 * Checks how a power source and a device spec are written and read. A power source is an object
 * with one key naming the case and a nested object for its values, so reading has to pick the case
 * from the keys before it can read the payload.
 */
#include "model/device.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace ravelind {
namespace {

TEST(PowerSourceJson, WritesTheNestedForm) {
  EXPECT_EQ(encodeJson(PowerSource::ac(87)), R"({"ac":{"batteryPercent":87}})");
  EXPECT_EQ(encodeJson(PowerSource::ac()), R"({"ac":{}})");
  EXPECT_EQ(encodeJson(PowerSource::battery(42)), R"({"battery":{"percent":42}})");
  EXPECT_EQ(encodeJson(PowerSource::desktop()), R"({"desktop":{}})");
}

TEST(PowerSourceJson, Reads) {
  struct Case {
    const char* json;
    PowerSource expected;
  } cases[] = {
      {R"({"ac":{"batteryPercent":87}})", PowerSource::ac(87)},
      {R"({"ac":{}})", PowerSource::ac()},
      {R"({"ac":{"batteryPercent":null}})", PowerSource::ac()},
      {R"({"battery":{"percent":42}})", PowerSource::battery(42)},
      {R"({"desktop":{"ignored":true}})", PowerSource::desktop()},
      {R"({"desktop":{},"extra":1})", PowerSource::desktop()},
  };
  // Unknown keys are ignored both inside the payload and beside the case key, so "extra" doesn't
  // count as a second case.
  for (const auto& c : cases) EXPECT_EQ(decodeJson<PowerSource>(c.json), c.expected) << c.json;
  // A null percentage reads as absent, and absent is written by leaving the key out, so null does
  // not survive a round trip.
  EXPECT_EQ(encodeJson(decodeJson<PowerSource>(R"({"ac":{"batteryPercent":null}})")), R"({"ac":{}})");
}

// Known keys are what is counted: two for ac with battery, none for {} and none for "solar", and
// each of these gives the same message.
TEST(PowerSourceJson, RejectsAnythingButOneKnownKey) {
  struct Case {
    const char* json;
    const char* description;
  } cases[] = {
      {R"({"ac":{},"battery":{"percent":5}})", "Invalid number of keys found, expected one."},
      {R"({})", "Invalid number of keys found, expected one."},
      {R"({"solar":{}})", "Invalid number of keys found, expected one."},
      {R"({"battery":{}})", nullptr},
      {R"({"desktop":1})", nullptr},
      {R"("desktop")", nullptr},
  };
  for (const auto& c : cases) {
    try {
      (void)decodeJson<PowerSource>(c.json);
      ADD_FAILURE() << c.json << " decoded";
    } catch (const Error& error) {
      // A null description marks a case where just the throwing of an Error matters; its text and
      // code are left open.
      if (c.description != nullptr) {
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(error.code(), static_cast<int>(DecodingErrorKind::typeMismatch));
      }
    }
  }
}

// The two nullopt fields must vanish from the text rather than appear as null.
TEST(DeviceSpecJson, LeavesOutAbsentGpu) {
  EXPECT_EQ(encodeJson(DeviceSpec{"Intel", 8, std::nullopt, std::nullopt, 16}),
            R"({"chip":"Intel","cpuCores":8,"memoryGB":16})");
}

}  // namespace
}  // namespace ravelind
