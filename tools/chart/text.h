// Text from outside (file names, a results file's strings) made fit for a picture, a
// terminal and an XML file.
#pragma once

#include <string>
#include <string_view>

namespace lumvex::chart {

// `text` as valid UTF-8 without control characters: each byte that is not part of a valid
// UTF-8 sequence becomes U+FFFD, as do the two noncharacters XML refuses (U+FFFE, U+FFFF),
// and control characters (C0, DEL, C1) are dropped.
std::string PlainText(std::string_view text);

// How many characters the text has, as a layout counts them.
size_t Characters(std::string_view utf8);

}  // namespace lumvex::chart
