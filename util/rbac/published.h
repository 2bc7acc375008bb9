// A value that many threads read and few replace, read without taking a lock or writing to
// memory that other threads read: RBAC checks run on every request task at once, and a lock
// or a shared reference count touched per check would make them queue behind each other.
//
//   Published<Settings> settings(std::make_shared<const Settings>());
//   settings.Store(std::make_shared<const Settings>(next));   // writers (rare)
//
//   ReadScope scope;                                           // readers: around the whole use
//   const Settings& s = settings.Get();                        // valid until `scope` closes
//
// Each thread keeps its own reference to the value it read last, with the value's version, and
// only compares versions on a read (writers alone change the version). A value replaced while
// a thread's scope is open stays alive until that thread's outermost scope closes, so
// references taken inside a scope never dangle, whatever the calls in between read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vuvedu::rbac {

namespace internal {

struct ThreadSlot {
  std::uint64_t version = 0;
  std::shared_ptr<const void> value;
  std::weak_ptr<const void> owner;  // expires with the Published object
};

// The calling thread's slots, keyed by the id of a Published object.
ThreadSlot* FindSlot(std::uint64_t id);
ThreadSlot& AddSlot(std::uint64_t id);
// Keeps `value` alive until the thread's outermost ReadScope closes (or drops it at once when
// no scope is open).
void Retire(std::shared_ptr<const void> value);
std::uint64_t NextId();
void EnterScope();
void LeaveScope();

}  // namespace internal

// Marks the span of a read: references from Get stay valid until it closes. Scopes nest.
class ReadScope {
 public:
  ReadScope() { internal::EnterScope(); }
  ~ReadScope() { internal::LeaveScope(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

template <typename T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> value)
      : id_(internal::NextId()), owner_(std::make_shared<char>()), value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Replaces the value; readers see it on their next Get.
  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    std::lock_guard lock(mu_);
    old = std::move(value_);
    value_ = std::move(value);
    version_.fetch_add(1, std::memory_order_release);
  }

  // The current value, shared (for writers and for use outside a scope).
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The current value as this thread last saw it, refreshed when it has been replaced since.
  // Call inside a ReadScope; the reference is valid until that scope closes.
  const T& Get() const {
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    internal::ThreadSlot* slot = internal::FindSlot(id_);
    if (slot != nullptr && slot->version == version && slot->value) {
      return *static_cast<const T*>(slot->value.get());
    }
    std::shared_ptr<const T> current;
    std::uint64_t current_version;
    {
      std::lock_guard lock(mu_);
      current = value_;
      current_version = version_.load(std::memory_order_relaxed);
    }
    if (slot == nullptr) {
      slot = &internal::AddSlot(id_);
      slot->owner = owner_;
    } else {
      internal::Retire(std::move(slot->value));
    }
    slot->version = current_version;
    slot->value = std::move(current);
    return *static_cast<const T*>(slot->value.get());
  }

 private:
  const std::uint64_t id_;
  const std::shared_ptr<const char> owner_;
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_{1};
};

}  // namespace vuvedu::rbac
