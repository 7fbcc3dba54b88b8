// Native facts kept beside a record dict under the same keys, with the
// dict's rule for a key stored twice: it keeps its first place and takes the
// last value. Summaries are computed from these instead of reading the
// finished dicts back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

template <class T>
class InsertionMap {
public:
    struct Entry {
        std::string key;
        T value;
    };
    void put(std::string_view key, T value) {
        auto [it, fresh] = index_.try_emplace(std::string(key), entries_.size());
        if (fresh)
            entries_.push_back({std::string(key), std::move(value)});
        else
            entries_[it->second].value = std::move(value);
    }
    // Null when absent.
    T* find(std::string_view key) {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &entries_[it->second].value;
    }
    // In the dict's order: by first insertion.
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace qv
