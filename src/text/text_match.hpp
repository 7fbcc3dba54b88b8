// Plain substring tests shared by the detectors and walkers (exact, case-sensitive).
#pragma once

#include <initializer_list>
#include <string_view>

namespace qv {

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

inline bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        if (contains(text, p)) return true;
    return false;
}

}  // namespace qv
