#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace wurlix::server {

// Objects by a number that counts up (connection ids): an open-addressed
// table of a power-of-two size, at most half full, where an id's home is
// its low bits. Ids handed out one after another land in neighbouring slots,
// so a lookup is a mask and mostly one compare, without the division and the
// node of a std::unordered_map; erasing shifts the followers back instead of
// leaving tombstones. The objects stay where they are (unique_ptr), so
// pointers to them hold until they are taken out.
template <typename T>
class IdTable {
 public:
  using Id = std::uint64_t;

  IdTable() : slots_(kMinSize) {}

  T* find(Id id) const {
    for (std::size_t i = home(id);; i = next(i)) {
      const Slot& slot = slots_[i];
      if (!slot.value) return nullptr;
      if (slot.id == id) return slot.value.get();
    }
  }

  // `id` must not be in the table yet.
  T& insert(Id id, std::unique_ptr<T> value) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    T& stored = *value;
    place(id, std::move(value));
    ++count_;
    return stored;
  }

  // Takes the object out; null when `id` is not in the table.
  std::unique_ptr<T> take(Id id) {
    std::size_t i = home(id);
    for (;; i = next(i)) {
      if (!slots_[i].value) return nullptr;
      if (slots_[i].id == id) break;
    }
    std::unique_ptr<T> taken = std::move(slots_[i].value);
    --count_;
    // Backward shift: every follower that may sit at the freed slot moves
    // there, so that no search stops early at a hole.
    for (std::size_t hole = i, j = next(i);; j = next(j)) {
      Slot& follower = slots_[j];
      if (!follower.value) break;
      const std::size_t own = home(follower.id);
      // Moves when its home is not cyclically within (hole, j].
      const bool stays = hole <= j ? (hole < own && own <= j) : (hole < own || own <= j);
      if (stays) continue;
      slots_[hole] = std::move(follower);
      hole = j;
    }
    return taken;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    for (Slot& slot : slots_) slot.value.reset();
    count_ = 0;
  }

  // Calls f(T&) for each object; f must not insert or take.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_)
      if (slot.value) f(*slot.value);
  }

 private:
  static constexpr std::size_t kMinSize = 64;
  struct Slot {
    Id id = 0;
    std::unique_ptr<T> value;
  };

  std::size_t home(Id id) const { return static_cast<std::size_t>(id) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void place(Id id, std::unique_ptr<T> value) {
    std::size_t i = home(id);
    while (slots_[i].value) i = next(i);
    slots_[i] = Slot{id, std::move(value)};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (Slot& slot : old)
      if (slot.value) place(slot.id, std::move(slot.value));
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace wurlix::server
