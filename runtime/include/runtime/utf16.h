// Conversions between UTF-8 and UTF-16 for the texts of engines that speak UTF-16. Both refuse
// invalid input rather than guess: a name that would reach the engine or the log changed is worse
// than one that does not arrive.
#pragma once

#include <string>
#include <string_view>

// text as UTF-16 in *out; false (out undefined) for anything that is not valid UTF-8.
bool HlpUtf8ToUtf16(std::string_view text, std::u16string* out);
// text as UTF-8 in *out; false (out undefined) for an unpaired surrogate.
bool HlpUtf16ToUtf8(std::u16string_view text, std::string* out);
