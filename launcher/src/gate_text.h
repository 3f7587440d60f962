// Text helpers of the launcher: every text that reaches the page passes
// through here first, so invalid UTF-8 from files, process output or path
// names turns into U+FFFD before the JSON writer sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string utf8_clean(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);

// The number of UTF-16 code units the (cleaned) text needs: characters
// outside the Basic Multilingual Plane count two.
size_t utf16_units(std::string_view text);

// The first `n` Unicode scalar values of a valid UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t n);

// Leading and trailing Unicode white space removed (valid UTF-8 input).
std::string_view trim_unicode(std::string_view text);

// The lines of a text split at "\n", with one "\r" before each line feed
// removed. A final line feed does not start another (empty) line. The views
// point into `text`: keep it alive (never a temporary in a range-for).
std::vector<std::string_view> text_lines(std::string_view text);

// The shortest decimal text that reads back as the same 32-bit float, with
// ".0" after a whole number in plain notation ("0.5", "1.0", "0.0",
// "1e30", "1.5e-7"); "null" for a value that is not finite.
std::string float_json(float value);

// A whole regular file's bytes; false when it cannot be opened or read, or
// is no regular file (a folder, a pipe, a device: never waited on).
bool read_file(const std::string &path, std::string &out);
// The same, and false (errno EFBIG, `out` empty) for a file of more than
// `limit` bytes, found before anything is read or as it grows.
bool read_file_capped(const std::string &path, std::string &out, size_t limit);

// Replaces (or creates) a file so that it is never seen half written: the
// bytes go to a fresh "<path>.tmp.XXXXXX" of this write alone (never through
// a link), are flushed to disk, and the temporary file is renamed over the
// path; then the folder is flushed. Returns "" or the system's error text.
std::string write_file_atomic(const std::string &path, std::string_view bytes);

// strerror of an errno value.
std::string sys_error(int err);

// Joins a folder and a name with one "/".
std::string path_join(const std::string &folder, std::string_view name);
