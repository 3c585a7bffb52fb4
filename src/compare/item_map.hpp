// Maps and sets keyed by int32 item identifiers, and position_map.
//
// Item identifiers are arbitrary int32 values, but most orderings compared
// here are document ids from a small dense range. A map is therefore sized
// from the keys it will hold before it is filled: when their range is at
// most four times their count it is a plain array indexed by key - min,
// otherwise an open-addressing table (power-of-two size, at most half full,
// linear probing). Neither form is ever iterated, so no result depends on
// which one is used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf {

// int32 key -> non-negative int32 value.
class Int32Map {
public:
    static constexpr std::int32_t kAbsent = -1;

    // Sized for any subset of `keys`; inserting another key is not allowed.
    explicit Int32Map(ArrayView<std::int32_t> keys) {
        if (keys.empty()) return;
        const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
        const std::uint64_t span =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(*hi) - *lo) + 1;
        if (span <= 4 * keys.size) {
            base_ = *lo;
            dense_.assign(span, kAbsent);
            return;
        }
        std::uint64_t capacity = 16;
        shift_ = 64 - 4;
        while (capacity < 2 * keys.size) {
            capacity *= 2;
            --shift_;
        }
        slots_.assign(capacity, Slot{0, kAbsent});
        mask_ = capacity - 1;
    }

    // Sets key -> value; true when the key was not there before.
    bool assign(std::int32_t key, std::int32_t value) {
        std::int32_t& v = value_slot(key);
        const bool fresh = v == kAbsent;
        size_ += fresh;
        v = value;
        return fresh;
    }

    // Adds key -> value unless the key is there; true when it was added.
    bool insert(std::int32_t key, std::int32_t value) {
        std::int32_t& v = value_slot(key);
        if (v != kAbsent) return false;
        ++size_;
        v = value;
        return true;
    }

    // The value of key, or kAbsent.
    std::int32_t find(std::int32_t key) const {
        if (!slots_.empty()) {
            for (std::uint64_t h = hash(key);; h = (h + 1) & mask_) {
                const Slot& s = slots_[h];
                if (s.value == kAbsent || s.key == key) return s.value;
            }
        }
        const std::uint64_t offset =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(key) - base_);
        return offset < dense_.size() ? dense_[offset] : kAbsent;
    }

    bool contains(std::int32_t key) const { return find(key) != kAbsent; }

    // Number of distinct keys held.
    std::uint64_t size() const { return size_; }

private:
    struct Slot {
        std::int32_t key;
        std::int32_t value;
    };

    std::uint64_t hash(std::int32_t key) const {
        // Fibonacci hashing: the top bits of the product spread runs of
        // consecutive ids over the whole table.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) *
                0x9E3779B97F4A7C15ull) >> shift_;
    }

    std::int32_t& value_slot(std::int32_t key) {
        if (slots_.empty()) return dense_[static_cast<std::uint64_t>(key - base_)];
        for (std::uint64_t h = hash(key);; h = (h + 1) & mask_) {
            Slot& s = slots_[h];
            if (s.value == kAbsent) {
                s.key = key;
                return s.value;
            }
            if (s.key == key) return s.value;
        }
    }

    std::vector<std::int32_t> dense_;
    std::int64_t base_ = 0;
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    unsigned shift_ = 0;
    std::uint64_t size_ = 0;
};

// The set of distinct items of one sequence. on_first(item) is called at
// each item's first occurrence, in order.
class Int32Set {
public:
    template <class OnFirst>
    Int32Set(ArrayView<std::int32_t> items, OnFirst on_first) : map_(items) {
        for (const std::int32_t x : items)
            if (map_.insert(x, 0)) on_first(x);
    }
    explicit Int32Set(ArrayView<std::int32_t> items) : Int32Set(items, [](std::int32_t) {}) {}

    bool contains(std::int32_t item) const { return map_.contains(item); }
    std::uint64_t size() const { return map_.size(); }

private:
    Int32Map map_;
};

// Positions are int32, so a sequence indexed by them holds at most
// INT32_MAX elements.
inline void check_position_range(ArrayView<std::int32_t> s) {
    if (s.size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("sequence too long for 32-bit positions");
}

// Item -> index of its last occurrence in s. on_first(item) is called at each
// item's first occurrence, in order.
template <class OnFirst>
Int32Map position_map(ArrayView<std::int32_t> s, OnFirst on_first) {
    check_position_range(s);
    Int32Map positions(s);
    for (std::uint64_t i = 0; i < s.size; ++i)
        if (positions.assign(s[i], static_cast<std::int32_t>(i))) on_first(s[i]);
    return positions;
}

inline Int32Map position_map(ArrayView<std::int32_t> s) {
    return position_map(s, [](std::int32_t) {});
}

}  // namespace tfidf
