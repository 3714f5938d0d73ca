// Helpers of the record store tests: records to save, checks of store errors, and a plain SQLite
// connection that looks at a store's file the way another program would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/record_store.h"
#include "cloud/record_store_error.h"

namespace ravelind::testing {

inline constexpr std::string_view kZone = "Ravelind-v1";

// A record with one field of each kind that is held in memory, edge values included.
inline Record pairingRecord(std::string name, std::string role = "computer") {
  Record record;
  record.type = "FleetPairing";
  record.name = std::move(name);
  record.fields["role"] = std::move(role);
  record.fields["recipientID"] = std::string();
  record.fields["publicKey"] = RecordBytes{0x04, 0x00, 0xFF, 0x7F};
  record.fields["proof"] = RecordBytes{};
  record.fields["expiresAt"] = Date(std::chrono::microseconds(1'750'000'600'123'456));
  record.fields["createdAt"] = Date(std::chrono::microseconds(-1'500'000));
  return record;
}

// The error of the one result a save or delete of one record returned, if any.
inline std::optional<Error> onlyError(const std::vector<RecordResult>& results) {
  if (results.size() != 1) throw std::logic_error("expected one result");
  return results.front().error;
}

// Runs `action` and returns the Error it threw; a test failure when it threw none.
inline Error thrownError(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "expected an Error";
  return Error("none", 0, "");
}

inline void expectStoreError(const std::optional<Error>& error, RecordStoreErrorCode code) {
  ASSERT_TRUE(error.has_value()) << "expected store error " << static_cast<int>(code);
  EXPECT_TRUE(isRecordStoreError(*error, code))
      << error->domain() << " [" << error->code() << "]: " << error->description();
  EXPECT_FALSE(error->description().empty());
}

// A plain SQLite connection to a store's file, as a program that knows only the documented format.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + file.string());
    }
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  void setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Runs `sql` with text parameters ?1, ?2 ... and returns the rows, every column as text (NULL
  // as "NULL").
  std::vector<std::vector<std::string>> query(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::vector<std::string>> rows;
    int status = 0;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) throw std::runtime_error(message);
    return rows;
  }
  void execute(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ravelind::testing
