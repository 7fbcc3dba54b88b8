/*
 * Gives every import key a default-constructed ImportLabels, whatever its text.
 */
#include "import_classification.hpp"
namespace qv {
ImportLabels classify_import_key(std::string_view) { return {}; }
}
