#pragma once
// Reading the server's trace files for the viewer: the files one after the
// other, in pieces of a bounded size, each file decoded as DecodeText decodes
// it whole, so a large file never needs its bytes and its text at once.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "wizard/text_decoding.h"

class TextFilesReader {
 public:
  enum class Piece {
    Text,    // text (possibly none) of the current file
    Failed,  // a file that could not be opened; FailedPath names it
    End,     // every file is read
  };

  TextFilesReader(std::vector<std::string> paths, std::size_t pieceBytes);

  // Appends the text of the next piece (at most `pieceBytes` bytes of a file)
  // to `text`.
  Piece ReadPiece(std::string& text);
  const std::string& FailedPath() const { return m_failedPath; }

  // The number (from 1) of the file being read, and how many there are.
  std::size_t FileNumber() const { return m_next; }
  std::size_t FileCount() const { return m_paths.size(); }
  // Bytes read so far, and the files' sizes as they were at the start.
  std::uint64_t BytesRead() const { return m_bytesRead; }
  std::uint64_t TotalBytes() const { return m_totalBytes; }

 private:
  const std::vector<std::string> m_paths;
  const std::size_t m_pieceBytes;
  std::size_t m_next = 0;  // files opened so far
  std::ifstream m_file;
  TextDecoder m_decoder;
  std::string m_buffer;
  std::string m_failedPath;
  std::uint64_t m_bytesRead = 0;
  std::uint64_t m_totalBytes = 0;
};
