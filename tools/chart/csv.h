// A CSV file read record by record, as RFC 4180 writes it: fields split by commas and
// records by CRLF or LF; a field in double quotes may hold commas, line ends and doubled
// quotes. A byte-order mark before the first record is skipped, the last record's line end
// is optional, and empty lines are no records. A record is held alone, up to kLongest
// bytes, so that memory stays bounded whatever the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex::chart {

class CsvReader {
 public:
  static constexpr size_t kLongest = 64 * 1024;

  // Reads `fd`, which stays the caller's.
  explicit CsvReader(int fd) : fFd(fd) {}

  enum class Result { kRecord, kEnd, kError };
  // The next record's fields, valid until the next call. After kError, Error() says what
  // was wrong ("a quoted field is not closed") and Line() where.
  Result Next(std::vector<std::string_view>& fields);
  // The line the last record started on, from 1.
  uint64_t Line() const { return fStartLine; }
  const std::string& Error() const { return fError; }

 private:
  enum class State { kFieldStart, kPlain, kQuoted, kQuoteInQuoted, kCarriageReturn };

  // The next byte, or -1 at the end of the file (or a failure to read, said in fError).
  int Byte();
  Result Fail(const std::string& what);

  int fFd;
  char fBuffer[64 * 1024];
  size_t fAt = 0, fHave = 0;
  bool fEnded = false, fStarted = false;
  uint64_t fLine = 1, fStartLine = 1;
  std::string fRecord;
  std::vector<size_t> fEnds;  // where each field of fRecord ends
  std::string fError;
};

}  // namespace lumvex::chart
