// Labels of one imported name: typing, framework, standard library. No Python objects.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

struct ImportLabels {
    bool is_typing = false;
    std::optional<std::string_view> framework;  // display name of the first matching prefix
    bool is_stdlib = false;
    std::optional<std::string_view> typing_category;  // only when is_typing
};

ImportLabels classify_import_key(std::string_view key);

}  // namespace qv
