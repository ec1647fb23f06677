// Character filters for texts from outside that become file names, labels or codes. Each works on
// characters (Unicode scalar values), keeps their order and answers a new text. A byte that does not
// start a well-formed UTF-8 sequence counts as one character of its own, kept as it is wherever an
// ordinary character would be kept.
//
// Control characters here are U+0000..U+001F and U+007F..U+009F (C0, DEL and C1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The same characters, with "/", ":", "\" and every control character replaced by "_".
std::string keep_filename_chars(std::string_view text);

// A name another party gives a file (a received file's name), before it becomes a file name or is
// shown: without the characters that reorder the text around them and those that show nothing,
// as take_plain_name drops them (a joiner between two pictographs and a presentation selector
// after one stay), except that a zero-width non-joiner between two letters of a script that
// shapes its words by it (Arabic, Syriac, N'Ko, Mongolian and the other cursive scripts, the
// Indic scripts) stays, and so does a zero-width joiner between an Indic virama and a letter of
// its script. Every other character stays as written, control characters and
// line breaks included, for keep_filename_chars to replace. A byte that starts no well-formed
// UTF-8 sequence stays as it is, except right after a dropped character, where it becomes U+FFFD:
// joined to the bytes before the dropped one it could make one of the characters dropped here.
std::string drop_unseen_chars(std::string_view text);

// A text from outside on which the user decides (a command, a path, a name), drawn so that every
// character in it shows and nothing in it turns the text around it: each control character (tab,
// newline, carriage return and NEL among them), line or paragraph separator, character that
// reorders the text (bidirectional marks, embeddings, overrides, isolates), format character and
// character that shows nothing (Unicode's default-ignorable code points, the braille blank) becomes
// its code, "<U+202E>"; a byte that starts no well-formed UTF-8 sequence becomes "<0xFF>". With
// `keep_newlines` a newline stays as it is (a whole patch drawn line by line). Drawing a drawn text
// again changes nothing.
std::string show_unseen_chars(std::string_view text, bool keep_newlines = false);

// The ASCII letters and digits of `text`, in order, at most the first `limit` of them.
std::string take_ascii_alnum(std::string_view text, std::size_t limit);

// The characters of `text` that are neither control characters, line or paragraph separators nor
// characters that reorder the text around them, in order, at most the first `limit`.
std::string take_printable(std::string_view text, std::size_t limit);

// The most combining marks a plain name keeps after one other character: room for the accents of
// any script, none for a storm of marks that covers the lines around it.
inline constexpr std::size_t kPlainNameMarks = 4;
// The most characters of a name another party writes that are kept: room for any real name.
inline constexpr std::size_t kPlainNameChars = 64;

// A name or a line another party writes (a friend's display name, a group's or a channel's name, a
// handle, a status text, a biography), read as UTF-8 (a byte that is none becomes U+FFFD): without
// control characters, line and paragraph separators, the characters that reorder the text around
// them (bidirectional marks, embeddings, overrides and isolates) and the characters that show
// nothing (Unicode's default-ignorable code points — zero-width spaces and joiners, the byte-order
// mark, the Hangul fillers, tag characters — and the braille blank; a joiner between two
// pictographs and a presentation selector after one stay, as emoji need them), with at most
// kPlainNameMarks combining marks in a row, white space of any kind at either end trimmed, at most
// the first `limit` characters. A name of nothing else answers the empty text: the caller shows it
// as a name not given.
std::string take_plain_name(std::string_view text, std::size_t limit);

// The same characters of a line another party writes (a handle, a status text, a biography, a
// group's or a channel's name), kept as written otherwise: white space is not trimmed, at most the
// first `limit` characters; a line of nothing but white space answers the empty text.
std::string take_plain_line(std::string_view text, std::size_t limit);

// Only "0" to "9", in order.
std::string keep_ascii_digits(std::string_view text);

}  // namespace base
