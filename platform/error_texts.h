// The parts of the console and the error reports that differ between
// platforms (see console.h): the console itself, standard error, and the
// catalogue of error texts.
#pragma once

#include <string>

// Writes the text to the console as given: true when there is a console (a
// text dropped because the process may not write there now counts as
// written), false when there is none.
bool write_to_console(const char* text);

// Whether the program has a console to write to (a controlling terminal;
// on Windows a console handle), asked without writing anything.
bool console_present();

// Writes the text to standard error as it is: false when that fails.
bool write_to_error_stream(const std::string& text);

// How a line ends on standard error.
extern const char ERROR_STREAM_LINE_END[];

enum class TextLookup { FOUND, NO_CATALOGUE, NO_TEXT };

// The catalogue's text for error number `number` into `text` (FOUND), or
// why there is none: the catalogue could not be opened, or it holds no text
// for the number. The text lives until the process ends.
TextLookup catalogue_text(int number, const char** text);

// keepgen-history's own texts in the catalogue, as catalogue_text gives
// keepgen's report texts.
TextLookup history_catalogue_text(int number, const char** text);
