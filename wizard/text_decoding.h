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
