// The driver's version: 1.6.0.
#pragma once

namespace dravix {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 6;
constexpr int kVersionPatch = 0;

}  // namespace dravix
