// The catalogue of error texts, as each platform keeps it: the part of the
// error reports that differs between platforms (see console.h).
#pragma once

enum class TextLookup { FOUND, NO_CATALOGUE, NO_TEXT };

// The catalogue's text for error number `number` into `text` (FOUND), or
// why there is none: the catalogue could not be opened, or it holds no text
// for the number. The text lives until the process ends.
TextLookup catalogue_text(int number, const char** text);
