// Reading what the framework hands over: a raw sample's image, and the units' wide texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_queue.h"
#include "parameter_table.h"
#include "winbio_api.h"

namespace winbio {

// The first finger image of a raw sample of size bytes, 8 bits per pixel, uncompressed, and its
// resolution from the ANSI 381 header (its own figure, or 500 assumed where the header gives
// none). Every size, offset, length and count is checked against size before it is used, the
// record's fields by the library's record reader (records/finger_record.h); false, with the
// reason in plain words, for a sample that holds no such image.
bool readImage(const void* sample, std::size_t size, plugin::Image* image, std::string* why,
               plugin::Resolution* resolution = nullptr);

// UTF-8 of a zero-terminated wide text of at most count units (a text without its terminator ends
// there); an unpaired surrogate becomes U+FFFD.
std::string utf8(const char16_t* text, std::size_t count);

// text cut to at most bytes bytes, never inside a character.
std::string cutUtf8(const std::string& text, std::size_t bytes);

// The name of a reject detail ("too high") and of a result ("WINBIO_E_BAD_CAPTURE", or its hex).
const char* rejectName(uint32_t detail);
std::string resultName(HResult result);

}   // namespace winbio
