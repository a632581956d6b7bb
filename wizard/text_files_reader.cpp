/*
 * Opens the listed files in turn and feeds each one, in pieces of at most m_pieceBytes, to a
 * decoder that is reset for every file. A short read finishes and closes the file, and the next
 * call opens the following file or reports End.
 */
#include "wizard/text_files_reader.h"

#include <filesystem>
#include <system_error>
#include <utility>

TextFilesReader::TextFilesReader(std::vector<std::string> paths, std::size_t pieceBytes)
    : m_paths(std::move(paths)), m_pieceBytes(pieceBytes > 0 ? pieceBytes : 1) {
  for (const std::string& path : m_paths) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error) m_totalBytes += size;
  }
}

TextFilesReader::Piece TextFilesReader::ReadPiece(std::string& text) {
  if (!m_file.is_open()) {
    if (m_next == m_paths.size()) return Piece::End;
    const std::string& path = m_paths[m_next++];
    m_decoder = TextDecoder();
    m_file.open(path, std::ios::binary);
    if (!m_file.is_open()) {
      m_failedPath = path;
      return Piece::Failed;
    }
  }
  m_buffer.resize(m_pieceBytes);
  m_file.read(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
  const std::size_t got = static_cast<std::size_t>(m_file.gcount());
  m_bytesRead += got;
  m_decoder.Feed(std::string_view(m_buffer).substr(0, got), text);
  // For example, a 2 MiB file in 1 MiB pieces takes three calls, and the third call gets 0 bytes
  // and finishes the file.
  if (got < m_buffer.size()) {  // the end of the file (or a read error)
    m_decoder.Finish(text);
    m_file.close();
    // This resets the stream's end-of-file and fail flags before the next file is opened.
    m_file.clear();
  }
  return Piece::Text;
}
