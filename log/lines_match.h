// Matching a text read back from a saved run against a line's format
// (lines_table.h): the reverse of printing it. A piece is one text of the
// run between line ends and carriage returns, without them; a format's
// pieces are its texts between its own line ends and carriage returns, the
// blank ones left out, numbered from 0.
//
// A conversion matches exactly what printf writes for some value: decimal
// with no leading zeros (unless the 0 flag pads it), padded to its width,
// within the range of its type; %.Nf with N decimals (or the C library's
// inf and nan); %c one byte; %s any text, possibly empty, the shortest that
// lets the rest match first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/lines_table.h"

// How a piece is matched.
enum {
  kMatchWhole = 0,   // the piece is the format's piece, no more, no less
  kMatchPrefix = 1,  // the piece begins with it; LINE_MATCH::End says where it stops
  kMatchCut = 2,     // the piece may end anywhere past the format's cut point
                     // (LINE_FORMAT::CutAfter): a text a killed run left unfinished
  kMatchLead = 4,    // the piece begins with the format's text before its first
                     // conversion (all of it, for a format without one)
  kMatchEnds = 8,    // that, and it ends with the format's text after its last
                     // conversion; what lies between is not looked at
};

typedef struct _LINE_FIELD {
  char Type;          // the conversion's type: c s d u x f
  uint64_t Unsigned;  // c (the byte), u, x
  int64_t Signed;     // d
  double Real;        // f
  size_t Offset;      // s: where the text is in the piece (padding left out)
  size_t Length;
} LINE_FIELD;

enum { kLineMaxFields = 8 };

typedef struct _LINE_MATCH {
  LINE_FIELD Fields[kLineMaxFields];  // in the order of the format
  // The fields matched in whole; fewer than the format has when a cut piece
  // ended early (a number it ends with may have lost digits and is left out).
  int Count;
  size_t End;  // bytes of the piece matched
} LINE_MATCH;

// Matches Piece against Index-th piece of the format of Kind; with Then
// (kLineKinds for none), that piece is followed on the same line by the
// first piece of the format of Then. Returns 1 and fills *Match, else 0.
int MatchLine(LINE_KIND Kind, int Index, const std::string& Piece, int Mode, LINE_MATCH* Match,
              LINE_KIND Then = kLineKinds);

// The same against any format text: Format[0, Length) (one piece, no line
// ends), with the cut point at Format + CutAt (CutAt > Length for none).
// The program matches only the table's formats (MatchLine); this is the
// tests' seam, so that the conversions can be tried on formats of their own.
int MatchFormatPiece(const char* Format, size_t Length, size_t CutAt, const char* Piece,
                     size_t Size, int Mode, LINE_MATCH* Match);

// The text of a %s field.
std::string FieldText(const std::string& Piece, const LINE_FIELD& Field);
