#pragma once
// Names as Windows compares them: file, key, value, service and mutex names
// are equal when they differ only in the case of their letters. Only ASCII
// letters are folded; other bytes compare as they are.
#include <string>
#include <string_view>

namespace plat {

bool names_equal(std::string_view a, std::string_view b);
// `name` with ASCII letters in lower case.
std::string lower_name(std::string_view name);

}  // namespace plat
