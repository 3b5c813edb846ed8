// Internal to the engine (the XML reader, the flattening, the CSV columns, the inferred fields):
// a hash index from names to small values. The entries sit in one vector and the table holds only
// their numbers and hashes (8 bytes a slot, open addressing), so that a hostile tag with millions
// of distinct attribute names, or an element with millions of distinct child names, costs no
// allocation per name and little memory. The names are views; what they view must outlive the
// index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

template <typename Value>
class NameIndex {
public:
    // The value stored under `name`, with `value` stored first when the name is new; the flag
    // tells whether it was new. The pointer stays valid until the next insertion.
    std::pair<Value*, bool> try_emplace(std::string_view name, Value value) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
        Slot& slot = find(name, hash);
        if (slot.number != 0) return {&entries_[slot.number - 1].second, false};
        entries_.emplace_back(name, std::move(value));
        slot = Slot{hash, static_cast<std::uint32_t>(entries_.size())};
        return {&entries_.back().second, true};
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t number = 0;  // entry number + 1; 0 for a free slot
    };

    // The slot holding `name`, or the free slot where it belongs (linear probing; the table is
    // never more than half full, so a free slot is always found).
    Slot& find(std::string_view name, std::uint32_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.number == 0 || (s.hash == hash && entries_[s.number - 1].first == name)) return s;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 32 : old.size() * 2, Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.number == 0) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].number != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<std::pair<std::string_view, Value>> entries_;
    std::vector<Slot> slots_;
};

}  // namespace qm
