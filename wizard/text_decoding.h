#pragma once
// Decoding of the text files the wizard shows (the server's trace files): by
// their byte-order mark when they have one, as UTF-8 otherwise. Decoding is
// lossy: a byte or code unit that is not valid text becomes U+FFFD, so one
// broken byte never hides the rest of a file.
#include <string>
#include <string_view>

// `bytes` decoded as described above, without its byte-order mark, as UTF-8.
// Marks: UTF-8 (EF BB BF), UTF-32 LE (FF FE 00 00), UTF-32 BE (00 00 FE FF),
// UTF-16 LE (FF FE), UTF-16 BE (FE FF).
std::string DecodeText(std::string_view bytes);

// The same decoding of one file given in pieces: the pieces' texts joined
// are DecodeText of the pieces joined, wherever the pieces were cut.
class TextDecoder {
 public:
  // Appends the text of `bytes` to `text`; bytes that may begin a character
  // (or the mark) completed by the next piece wait for it.
  void Feed(std::string_view bytes, std::string& text);
  // The end of the file: appends what still waits (a cut character as U+FFFD).
  void Finish(std::string& text);

 private:
  enum class Form { Unknown, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };
  // Decodes `bytes` in the file's form; returns how many were used.
  std::size_t Decode(std::string_view bytes, bool last, std::string& text);

  Form m_form = Form::Unknown;
  std::string m_waiting;
};
