// The set of share names a read of the configuration has met, so that each new name is checked in
// constant time. Open addressing over a power-of-two table: a slot is found with a mask, where the
// standard set's bucket index is a division, which 32-bit ARM (ARMv5 has no divide instruction)
// does in software, about 80 instructions a look-up, and every name is a node of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace isomount {

class NameSet {
  public:
    std::size_t size() const noexcept { return used_; }

    // Room for `n` names without growing.
    void reserve(std::size_t n) {
        if (n > limit_) grow(n);
    }

    // Adds `name`; false when it was there already.
    bool insert(std::string_view name) {
        if (used_ >= limit_) grow(used_ + 1);
        const std::uint32_t h = hash(name);
        std::size_t i = h & mask_;
        for (; slots_[i].full; i = (i + 1) & mask_)
            if (slots_[i].hash == h && slots_[i].name == name) return false;
        Slot &s = slots_[i];
        s.name.assign(name.data(), name.size());
        s.hash = h;
        s.full = true;
        ++used_;
        return true;
    }

    bool contains(std::string_view name) const noexcept { return find(name) != kNone; }

    void erase(std::string_view name) noexcept {
        std::size_t i = find(name);
        if (i == kNone) return;
        // Every later name of the run that a look-up would no longer reach past the gap moves up
        // into it, so that no look-up stops early at a slot that was emptied.
        for (std::size_t j = (i + 1) & mask_; slots_[j].full; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].hash & mask_;
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                std::swap(slots_[i], slots_[j]);
                i = j;
            }
        }
        slots_[i].full = false;
        slots_[i].name.clear();
        --used_;
    }

  private:
    struct Slot {
        // Provided, so that a new table's slots are not zeroed whole before they are made.
        Slot() noexcept {}
        std::string name;
        std::uint32_t hash = 0;
        bool full = false;
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // FNV-1a: a multiply a byte, no division.
    static std::uint32_t hash(std::string_view name) noexcept {
        std::uint32_t h = 2166136261u;
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        return h;
    }

    std::size_t find(std::string_view name) const noexcept {
        if (used_ == 0) return kNone;
        const std::uint32_t h = hash(name);
        for (std::size_t i = h & mask_; slots_[i].full; i = (i + 1) & mask_)
            if (slots_[i].hash == h && slots_[i].name == name) return i;
        return kNone;
    }

    // A table of at least 4/3 `n` slots, so that it is never more than three quarters full.
    void grow(std::size_t n) {
        std::size_t cap = 16;
        while (cap - cap / 4 < n) cap *= 2;
        std::vector<Slot> old(cap);
        old.swap(slots_);
        mask_ = cap - 1;
        limit_ = cap - cap / 4;
        for (Slot &s : old) {
            if (!s.full) continue;
            std::size_t i = s.hash & mask_;
            while (slots_[i].full) i = (i + 1) & mask_;
            slots_[i] = std::move(s);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t limit_ = 0;  // names the table takes before it grows
    std::size_t used_ = 0;
};

}  // namespace isomount
