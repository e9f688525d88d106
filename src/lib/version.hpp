#pragma once
// The program's name and version as it reports them.
#include <string_view>

namespace corvanta {

inline constexpr std::string_view kVersion = "0.1.8";
inline constexpr std::string_view kNameVersion = "corvanta 0.1.8";

}  // namespace corvanta
