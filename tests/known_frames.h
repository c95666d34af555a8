// SHA-256 digests of frames of the fly-through, over their 80,000 bytes: what every
// build and every tool must render, checked wherever frames are made.
#pragma once

namespace lumvex::test {

inline constexpr char kFrame0Sha256[] =
    "40d9c2aa55f9a925ada796593229e500f66860956b9bfdfe93f04ffc048eccbc";
inline constexpr char kFrame29Sha256[] =
    "510da4a22296d4d176e9d4317dcee0623bec338243abdea10357d8f4b8c6ed2b";

}  // namespace lumvex::test
