// The software version: the one place that states it. The build reads
// QZ_VERSION from here for the project version, so packages, the usage text,
// `-v`, the log and image headers all say the same.
#pragma once

#include <cstdint>

inline constexpr const char* QZ_VERSION = "1.7.7.0";
inline constexpr uint32_t QZ_VERSION_NUM = 0x1070700;  // one byte per part
inline constexpr const char* QZ_BUILD_DATE = "2025-11-27";

static_assert(QZ_VERSION_NUM == ((1u << 24) | (7u << 16) | (7u << 8) | 0u), "QZ_VERSION_NUM must match QZ_VERSION");
