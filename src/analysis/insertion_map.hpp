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
    void put(std::string_view key, T value) {
        auto [it, fresh] = index_.try_emplace(std::string(key), values_.size());
        if (fresh)
            values_.push_back(std::move(value));
        else
            values_[it->second] = std::move(value);
    }
    // Null when absent.
    T* find(std::string_view key) {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &values_[it->second];
    }
    const std::vector<T>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<T> values_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace qv
