/*
 * Splits CSV bytes from a descriptor into records with a state machine that sees one byte at a
 * time. Byte() refills a buffer and Next() gathers one record's unquoted text in fRecord, with
 * field boundaries in fEnds, then returns views into it. An error is final: fError is never
 * cleared, so later calls to Next() fail too.
 */
#include "csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumvex::chart {

int CsvReader::Byte() {
  if (fAt == fHave) {
    if (fEnded) return -1;
    ssize_t got = 0;
    do {
      got = read(fFd, fBuffer, sizeof fBuffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) fError = std::string("cannot read it: ") + std::strerror(errno);
      fEnded = true;
      return -1;
    }
    fAt = 0;
    fHave = static_cast<size_t>(got);
  }
  // Through unsigned char, so that a byte 0xFF comes out as 255 and not as the -1 that means the
  // end.
  return static_cast<unsigned char>(fBuffer[fAt++]);
}

CsvReader::Result CsvReader::Fail(const std::string& what) {
  fError = what;
  return Result::kError;
}

CsvReader::Result CsvReader::Next(std::vector<std::string_view>& fields) {
  fRecord.clear();
  fEnds.clear();
  fields.clear();
  State state = State::kFieldStart;
  fStartLine = fLine;
  for (;;) {
    int c = Byte();
    if (!fStarted) {
      fStarted = true;
      // A byte-order mark, as spreadsheets write one.
      if (c == 0xEF) {
        if (Byte() != 0xBB || Byte() != 0xBF) return Fail("its first bytes are no byte-order mark");
        c = Byte();
      }
    }
    // Byte() gives -1 for a failed read as well as for the end, so this must come before -1 is
    // taken as the end of the last record.
    if (!fError.empty()) return Result::kError;
    if (fRecord.size() > kLongest) {
      return Fail("it is longer than " + std::to_string(kLongest) + " bytes");
    }
    const bool lineEnd = c == '\n' || c == -1;
    // A case that has dealt with the byte continues the loop; one that breaks leaves it to the
    // separator handling below.
    switch (state) {
      case State::kQuoted:
        if (c == -1) return Fail("a quoted field is not closed");
        if (c == '"') {
          state = State::kQuoteInQuoted;
        } else {
          if (c == '\n') ++fLine;
          fRecord += static_cast<char>(c);
        }
        continue;
      case State::kQuoteInQuoted:
        if (c == '"') {
          // A doubled quote stands for one: "a""b" in the file becomes a"b.
          fRecord += '"';
          state = State::kQuoted;
          continue;
        }
        if (c != ',' && c != '\r' && !lineEnd) {
          return Fail("a quoted field goes on after its closing quote");
        }
        break;
      case State::kCarriageReturn:
        if (c != '\n') return Fail("a carriage return is not followed by a line feed");
        break;
      case State::kFieldStart:
        if (c == '"') {
          state = State::kQuoted;
          continue;
        }
        break;
      case State::kPlain:
        if (c == '"') return Fail("a field that is not quoted holds a quote");
        break;
    }
    if (c == ',') {
      fEnds.push_back(fRecord.size());
      state = State::kFieldStart;
    } else if (c == '\r') {
      state = State::kCarriageReturn;
    } else if (lineEnd) {
      if (c == '\n') ++fLine;
      const bool empty = fEnds.empty() && fRecord.empty() && state != State::kQuoteInQuoted;
      if (!empty) break;
      if (c == -1) return Result::kEnd;
      // After an empty line the record can start no earlier than the next line, so the line that
      // Line() reports moves along.
      fStartLine = fLine;
      state = State::kFieldStart;
    } else {
      fRecord += static_cast<char>(c);
      state = State::kPlain;
    }
  }
  fEnds.push_back(fRecord.size());
  size_t from = 0;
  for (const size_t end : fEnds) {
    // For ab,c fRecord is "abc" and fEnds is 2, 3, which gives "ab" and "c". The views are made
    // only now because appending to fRecord could move its bytes.
    fields.push_back(std::string_view(fRecord).substr(from, end - from));
    from = end;
  }
  return Result::kRecord;
}

}  // namespace lumvex::chart
