// The built-in MIME sniffer used instead of libmagic in secure MIME mode.
#pragma once

#include <cstdint>

// The sniffed MIME type of the first 1024 bytes (a static text), or NULL.
const char* MimeSniff(const uint8_t* data, uint64_t length);
