// The updater's one shared record: the hooks the set-up hands it, the downloaded update
// waiting to install, where the tray's update item goes, and whether an install runs.
// The check, the tray item, the install and update_status all meet here, from several
// threads, so each slot has a lock of its own and the flag is atomic. A lock carries a
// poisoned mark: an operation that throws while holding it marks it for good, and every
// later taker sees the mark and leaves the slot alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/gui/updater/update_release.h"

namespace orb::gui::updater {

// A value behind an exclusive lock with a poisoned mark.
template <class T>
class PoisonableSlot {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, PoisonableSlot& slot)
        : lock_(std::move(lock)), slot_(slot), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Leaving by an exception thrown while held marks the slot.
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) slot_.poisoned_ = true;
    }
    T& operator*() { return slot_.value_; }
    T* operator->() { return &slot_.value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    PoisonableSlot& slot_;
    int exceptions_;
  };

  // The held lock, or none when the slot is poisoned (the lock is given back at once).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::in_place, std::move(lock), *this);
  }
  bool poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

using SharedBytes = std::shared_ptr<const std::string>;

// A downloaded, verified update: its description and the archive, shared, never copied.
struct ReadyUpdate {
  UpdateRelease update;
  SharedBytes bytes;
};

// The tray menu's side of the update item; the tray implements it over its menu, tests
// over a list. Every call returns once the change is made on the UI thread.
class UpdateMenu {
 public:
  // Whatever the menu needs to find its item again.
  using ItemHandle = std::shared_ptr<void>;
  virtual ~UpdateMenu() = default;
  virtual tl::expected<ItemHandle, std::string> create_item(const std::string& id, const std::string& text,
                                                            bool enabled) = 0;
  virtual tl::expected<ItemHandle, std::string> create_separator() = 0;
  virtual tl::expected<void, std::string> insert(const ItemHandle& item, std::size_t position) = 0;
  virtual tl::expected<void, std::string> remove(const ItemHandle& item) = 0;
  virtual tl::expected<void, std::string> set_text(const ItemHandle& item, const std::string& text) = 0;
};

struct UpdateTraySlot {
  std::shared_ptr<UpdateMenu> menu;
  std::size_t position = 0;
  UpdateMenu::ItemHandle item;
};

struct UpdaterHooks {
  // True while a transfer or a waiting offer holds the install; blocks.
  std::function<bool()> busy_check;
  // Stops the service and waits for it; blocks.
  std::function<tl::expected<void, std::string>()> stop_service;
  // The update item's label for a version; called under the tray lock.
  std::function<std::string(std::string_view version)> tray_label;
};

struct AppUpdater {
  explicit AppUpdater(UpdaterHooks given) : hooks(std::move(given)) {}
  const UpdaterHooks hooks;
  PoisonableSlot<std::optional<ReadyUpdate>> ready;
  PoisonableSlot<UpdateTraySlot> tray;
  std::atomic<bool> installing{false};
};

// Where the record is found again; the program keeps one, each test its own.
class UpdaterRegistry {
 public:
  std::shared_ptr<AppUpdater> find() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updater_;
  }

 private:
  friend void register_app_updater(UpdaterRegistry& registry, UpdaterHooks hooks);
  mutable std::mutex mutex_;
  std::shared_ptr<AppUpdater> updater_;
};

// Registers a new record; when one is registered already, it stays and this one goes.
void register_app_updater(UpdaterRegistry& registry, UpdaterHooks hooks);

// Mirrors `installing` for code that does not look the record up (the service keeper).
extern std::atomic<bool> UPDATE_INSTALLING;
bool gui_global_flag_load();

// The gate: ORBAPPS_UPDATER exactly "off" gives false, exactly "on" true, anything else
// (unset, empty, "ON", " on") `fallback`.
bool updater_enabled(bool fallback, std::optional<std::string_view> value);
// The build's default: off in a development (Debug) build, on otherwise.
bool updater_default_enabled();

// update_status: {"version": …} of the ready update, or none (no record, poisoned lock,
// nothing ready).
std::optional<std::string> updater_command_state(const UpdaterRegistry& registry);

inline constexpr std::string_view kLockPoisonedText = "updater state lock poisoned";

// A step of the updater that failed: the checker's own text, or a poisoned lock.
struct UpdaterError {
  enum class Kind { Plugin, LockPoisoned };
  Kind kind = Kind::Plugin;
  std::string text;
  static UpdaterError plugin(std::string text) { return {Kind::Plugin, std::move(text)}; }
  static UpdaterError lock_poisoned() { return {Kind::LockPoisoned, std::string(kLockPoisonedText)}; }
  const std::string& display() const { return text; }
  bool operator==(const UpdaterError&) const = default;
};
inline constexpr std::string_view kLogTarget = "orb_desktop::updater";

}  // namespace orb::gui::updater
