#pragma once
// The members of a project bundle, in the order they are written.
#include <string_view>

namespace lumivex::bundle {

inline constexpr std::string_view COPC_MEMBER = "data.copc.laz";
inline constexpr std::string_view PROJECT_MEMBER = "project.json";
inline constexpr std::string_view OVERLAY_MEMBER = "overlay.ovl";
inline constexpr std::string_view SEGMENT_MEMBER = "segment.seg";

}  // namespace lumivex::bundle
