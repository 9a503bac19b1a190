// The one error type of the identity store. Every operation on identity.db, on the
// device-secret store and on the identity built from them returns it; callers put the
// display text into their own messages (pairing failures, IPC error replies), so the
// texts are fixed per kind. The debug form is for debug logs only.
#pragma once

#include <cstdint>
#include <string>

#include "orb/identity/sqlite_error.h"

namespace orb::identity {

class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    KeyGeneration,
    Serialization,
    Database,
    SecretStore,
    NotFound,
    PinConflict,
  };

  static IdentityError key_generation(std::string text) {
    return {Kind::KeyGeneration, std::move(text), 0};
  }
  static IdentityError serialization(std::string text) {
    return {Kind::Serialization, std::move(text), 0};
  }
  // A failed SQLite call: its result code and SQLite's own description of the failure.
  static IdentityError database(int sqlite_code, std::string message) {
    return {Kind::Database, std::move(message), sqlite_code};
  }
  // A failure of the connection wrapper is the Database error carrying it, so the
  // store's operations pass the wrapper's results straight back.
  IdentityError(SqliteError failure)  // NOLINT(google-explicit-constructor)
      : IdentityError(Kind::Database, std::move(failure.message), failure.code) {}
  static IdentityError secret_store(std::string text) {
    return {Kind::SecretStore, std::move(text), 0};
  }
  static IdentityError not_found() { return {Kind::NotFound, {}, 0}; }
  // The key is already pinned to existing_owner.
  static IdentityError pin_conflict(std::string existing_owner) {
    return {Kind::PinConflict, std::move(existing_owner), 0};
  }

  Kind kind() const { return kind_; }
  // The carried text: the description, the SQLite message, or the existing owner;
  // empty for NotFound.
  const std::string& text() const { return text_; }
  // SQLite's result code for Database, 0 otherwise.
  int sqlite_code() const { return sqlite_code_; }
  // The carried SQLite failure of Database (code 0 and the text for other kinds).
  SqliteError database_error() const { return SqliteError{sqlite_code_, text_}; }

  // "database error: database is locked" and the like.
  std::string display() const;
  // The variant's name and what it carries: Database { code: 5, message: "..." },
  // PinConflict { existing_owner: "..." }, NotFound, Serialization("...").
  std::string debug() const;

  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind kind, std::string text, int sqlite_code)
      : kind_(kind), text_(std::move(text)), sqlite_code_(sqlite_code) {}

  Kind kind_;
  std::string text_;
  int sqlite_code_;
};

}  // namespace orb::identity
