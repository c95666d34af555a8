// SHA-256 of a byte range, as lowercase hex: the digests the frames are
// checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumvex::test {

std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace lumvex::test
