// Screen cursor values the layer and the windows set around long calls.
#pragma once

namespace kelvo::db {
inline constexpr int crDefault = 0;
inline constexpr int crHourGlass = -11;
}  // namespace kelvo::db
