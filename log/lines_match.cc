#include "log/lines_match.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/lines_format.h"

namespace {

int IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

int HexValue(char Ch) {
  if (IsDigit(Ch)) return Ch - '0';
  if (Ch >= 'a' && Ch <= 'f') return Ch - 'a' + 10;
  return -1;
}

// Digits in Base from P, at most Max in value. bLeadingZeros: zeros may
// come first (the 0 flag's padding). Returns the length taken, 0 when there
// is no such number.
size_t Digits(const char* P, const char* End, int Base, uint64_t Max, int bLeadingZeros,
              uint64_t* Value) {
  const char* Q = P;
  uint64_t V = 0;
  const uint64_t Limit = Max / (uint64_t)Base;  // one division per number, not per digit
  for (; Q < End; Q++) {
    int D = Base == 16 ? HexValue(*Q) : (IsDigit(*Q) ? *Q - '0' : -1);
    if (D < 0) break;
    if (V > Limit || V * (uint64_t)Base > Max - (uint64_t)D) return 0;
    V = V * (uint64_t)Base + (uint64_t)D;
  }
  size_t N = (size_t)(Q - P);
  if (N == 0 || (N > 1 && *P == '0' && !bLeadingZeros)) return 0;
  *Value = V;
  return N;
}

// The digits printf writes for V, unpadded.
size_t NaturalLength(uint64_t V, int Base) {
  size_t N = 1;
  for (; V >= (uint64_t)Base; V /= (uint64_t)Base) N++;
  return N;
}

// A %.Nf figure with exactly Decimals digits after the point, or the C
// library's text for an infinity or a NaN. Returns the length taken.
size_t Fixed(const char* P, const char* End, int Decimals, double* Value) {
  const char* Q = P;
  int bMinus = Q < End && *Q == '-';
  if (bMinus) Q++;
  size_t Left = (size_t)(End - Q);
  if (Left >= 3 && memcmp(Q, "inf", 3) == 0) {
    *Value = bMinus ? -HUGE_VAL : HUGE_VAL;
    return (size_t)(Q + 3 - P);
  }
  if (Left >= 3 && memcmp(Q, "nan", 3) == 0) {
    Q += 3;
    if ((size_t)(End - Q) >= 5 && memcmp(Q, "(ind)", 5) == 0) Q += 5;
    *Value = NAN;
    return (size_t)(Q - P);
  }
  const char* Whole = Q;
  while (Q < End && IsDigit(*Q)) Q++;
  if (Q == Whole || (Q - Whole > 1 && *Whole == '0')) return 0;
  if (Decimals > 0) {
    if (Q >= End || *Q != '.') return 0;
    Q++;
    for (int i = 0; i < Decimals; i++, Q++)
      if (Q >= End || !IsDigit(*Q)) return 0;
  }
  size_t N = (size_t)(Q - P);
  // Up to 15 digits the figure is an integer that a double holds exactly,
  // over a power of ten that it holds exactly: one division rounds it as
  // strtod does, at a fraction of its cost.
  static const double kPowers[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6};
  size_t Figures = (size_t)(Q - Whole) - (Decimals > 0 ? 1 : 0);
  if (Figures <= 15 && Decimals <= 6) {
    uint64_t V = 0;
    for (const char* R = Whole; R < Q; R++)
      if (*R != '.') V = V * 10 + (uint64_t)(*R - '0');
    double D = (double)V / kPowers[Decimals];
    *Value = bMinus ? -D : D;
    return N;
  }
  char Buffer[400];
  if (N >= sizeof(Buffer)) return 0;
  memcpy(Buffer, P, N);
  Buffer[N] = '\0';
  *Value = strtod(Buffer, nullptr);
  return N;
}

// Whether [P, End) could be the beginning of a number that lost its end.
int CouldBeCutNumber(const char* P, const char* End) {
  for (; P < End; P++)
    if (*P == '\0' || strchr("0123456789.-infa(d)", *P) == nullptr) return 0;
  return 1;
}

// A number of conversion C at P, its padding included, into *Field.
// Returns the length taken, 0 when there is none.
size_t Number(const LINE_CONVERSION& C, const char* P, const char* End, LINE_FIELD* Field) {
  size_t Pad = 0;
  if (!C.bZeroPad)
    while (P + Pad < End && P[Pad] == ' ') Pad++;
  const char* Q = P + Pad;
  size_t Sign = 0;
  size_t N = 0;
  if (C.Type == 'f') {
    N = Fixed(Q, End, C.Precision < 0 ? 6 : C.Precision, &Field->Real);
  } else {
    int bMinus = C.Type == 'd' && Q < End && *Q == '-';
    Sign = bMinus ? 1 : 0;
    int Base = C.Type == 'x' ? 16 : 10;
    uint64_t Max = C.Type == 'd' ? (bMinus ? 2147483648u : 2147483647u)
                   : C.Bits == 64 ? UINT64_MAX
                                  : UINT32_MAX;
    uint64_t V = 0;
    N = Digits(Q + Sign, End, Base, Max, C.bZeroPad, &V);
    if (N == 0 || (bMinus && V == 0)) return 0;
    // With the 0 flag the digits fill the width exactly, or are all the
    // value's own.
    if (C.bZeroPad && N != NaturalLength(V, Base) && Sign + N != (size_t)C.Width) return 0;
    N += Sign;
    Field->Unsigned = V;
    Field->Signed = bMinus ? -(int64_t)(V - 1) - 1 : (int64_t)V;
  }
  if (N == 0) return 0;
  // Spaces pad a number to its width, and only then.
  if (Pad != (N < (size_t)C.Width ? (size_t)C.Width - N : 0)) return 0;
  return Pad + N;
}

// A piece of a format, read once: its literal texts and its conversions in
// order, and the first of them past its cut point.
typedef struct _ELEMENT {
  const char* Literal;  // null for a conversion
  size_t Length;
  LINE_CONVERSION Conversion;
} ELEMENT;

typedef struct _FORMAT_PIECE {
  std::vector<ELEMENT> Elements;
  size_t CutElement;  // past the cut from this element on; SIZE_MAX for no cut
} FORMAT_PIECE;

// Reads Format[0, Length) into *Out, the cut point at Format + CutAt
// (CutAt > Length for none). False for a conversion the formats do not use.
bool ParseFormatPiece(const char* Format, size_t Length, size_t CutAt, FORMAT_PIECE* Out) {
  const char* F = Format;
  const char* FEnd = Format + Length;
  const char* Cut = CutAt <= Length ? Format + CutAt : nullptr;
  Out->Elements.clear();
  Out->CutElement = SIZE_MAX;
  while (F < FEnd) {
    if (F == Cut) Out->CutElement = Out->Elements.size();
    ELEMENT E = ELEMENT();
    if (*F == '%' && F + 1 < FEnd && F[1] == '%') {
      E.Literal = F + 1;  // "%%" stands for one '%'
      E.Length = 1;
      F += 2;
    } else if (*F == '%') {
      const char* Next = ReadLineConversion(F + 1, &E.Conversion);
      if (Next == nullptr || Next > FEnd) return false;
      F = Next;
    } else {
      const char* Stop = (Cut != nullptr && Cut > F) ? Cut : FEnd;
      const char* Q = F;
      while (Q < Stop && *Q != '%') Q++;
      E.Literal = F;
      E.Length = (size_t)(Q - F);
      F = Q;
    }
    Out->Elements.push_back(E);
  }
  if (F == Cut) Out->CutElement = Out->Elements.size();
  return true;
}

// One match in progress: the format's pieces in order (the first, then the
// one that follows it on the same line, if any) against one piece of text.
typedef struct _MATCHER {
  const FORMAT_PIECE* Pieces[2];
  int PieceCount;
  const char* Text;
  const char* End;
  int Mode;
  LINE_MATCH* Match;
} MATCHER;

int Done(const MATCHER& M, const char* P, int Count) {
  M.Match->Count = Count;
  M.Match->End = (size_t)(P - M.Text);
  return 1;
}

int MatchFrom(const MATCHER& M, int Piece, size_t E, const char* P, int Count) {
  const char* End = M.End;
  for (;;) {
    const std::vector<ELEMENT>& Elements = M.Pieces[Piece]->Elements;
    int bPastCut = (M.Mode & kMatchCut) && M.Pieces[0]->CutElement != SIZE_MAX &&
                   (Piece > 0 || E >= M.Pieces[0]->CutElement);
    if (bPastCut && P == End) return Done(M, P, Count);
    if (E == Elements.size()) {
      if (Piece + 1 < M.PieceCount) {
        Piece++;
        E = 0;
        continue;
      }
      return (P == End || (M.Mode & (kMatchPrefix | kMatchLead))) ? Done(M, P, Count) : 0;
    }
    const ELEMENT& El = Elements[E++];
    if (El.Literal != nullptr) {
      size_t N = El.Length;
      size_t Left = (size_t)(End - P);
      if (Left < N) return bPastCut && memcmp(P, El.Literal, Left) == 0 ? Done(M, End, Count) : 0;
      if (memcmp(P, El.Literal, N) != 0) return 0;
      P += N;
      continue;
    }
    if (M.Mode & kMatchLead) return Done(M, P, Count);
    const LINE_CONVERSION& C = El.Conversion;
    if (Count >= kLineMaxFields) return 0;
    LINE_FIELD* Field = &M.Match->Fields[Count];
    *Field = LINE_FIELD();
    Field->Type = C.Type;
    if (C.Type == 'c') {
      if (P == End) return 0;
      Field->Unsigned = (unsigned char)*P++;
      Count++;
      continue;
    }
    if (C.Type == 's') {
      // The text that follows the field in the format: the literal after
      // it, or at the end of the format the rest of the piece.
      const ELEMENT* After = E < Elements.size() ? &Elements[E] : nullptr;
      int bLast = After == nullptr && Piece + 1 == M.PieceCount;
      if (After == nullptr && !bLast) {
        if (M.Pieces[Piece + 1]->Elements.empty()) return 0;
        After = &M.Pieces[Piece + 1]->Elements[0];
      }
      if (After != nullptr && After->Literal == nullptr) return 0;  // two fields in a row
      const char* Lit = After != nullptr ? After->Literal : nullptr;
      size_t LitLength = After != nullptr ? After->Length : 0;
      for (const char* R = bLast ? End : P; R <= End; R++) {
        if (!bLast) {
          if ((size_t)(End - R) < LitLength) break;
          if (memcmp(R, Lit, LitLength) != 0) continue;
        }
        size_t Span = (size_t)(R - P);
        if (Span < (size_t)C.Width) continue;
        size_t Pad = 0;
        if (Span == (size_t)C.Width)
          while (Pad < Span && P[Pad] == ' ') Pad++;
        Field->Offset = (size_t)(P + Pad - M.Text);
        Field->Length = Span - Pad;
        if (bLast) return Done(M, End, Count + 1);
        if (MatchFrom(M, Piece, E, R, Count + 1)) return 1;
      }
      return 0;
    }
    size_t N = Number(C, P, End, Field);
    // A number that ends a cut piece may have lost digits: it is no figure.
    if (N == 0) return bPastCut && CouldBeCutNumber(P, End) ? Done(M, End, Count) : 0;
    P += N;
    if (bPastCut && P == End) return Done(M, P, Count);
    Count++;
  }
}

// The pieces of every format, read once.
typedef struct _FORMAT_PIECES {
  std::vector<FORMAT_PIECE> Pieces[kLineKinds];
} FORMAT_PIECES;

FORMAT_PIECES ReadFormats() {
  FORMAT_PIECES Out;
  for (int k = 0; k < kLineKinds; k++) {
    const LINE_FORMAT& L = kLineFormats[k];
    const char* Cut = L.CutAfter != nullptr ? strstr(L.Format, L.CutAfter) : nullptr;
    if (Cut != nullptr) Cut += strlen(L.CutAfter);
    for (const char* P = L.Format; *P != '\0';) {
      const char* Q = P;
      while (*Q != '\0' && *Q != '\n' && *Q != '\r') Q++;
      int bBlank = 1;
      for (const char* R = P; R < Q; R++) bBlank = bBlank && *R == ' ';
      FORMAT_PIECE Piece;
      size_t CutAt = (Cut != nullptr && Cut >= P && Cut <= Q) ? (size_t)(Cut - P) : SIZE_MAX;
      // The table's formats are all read at compile time (lines_format.h).
      if (!bBlank && ParseFormatPiece(P, (size_t)(Q - P), CutAt, &Piece)) Out.Pieces[k].push_back(Piece);
      P = *Q != '\0' ? Q + 1 : Q;
    }
  }
  return Out;
}

const FORMAT_PIECES& Formats() {
  static const FORMAT_PIECES Pieces = ReadFormats();
  return Pieces;
}

// The literal text at the end of the pieces, up to their last conversion.
std::string TailText(const FORMAT_PIECE* First, const FORMAT_PIECE* Then) {
  std::string Tail;
  for (const FORMAT_PIECE* P : {Then, First}) {
    if (P == nullptr) continue;
    for (size_t i = P->Elements.size(); i-- > 0;) {
      const ELEMENT& E = P->Elements[i];
      if (E.Literal == nullptr) return Tail;
      Tail.insert(0, E.Literal, E.Length);
    }
  }
  return Tail;
}

int Run(const FORMAT_PIECE* First, const FORMAT_PIECE* Then, const char* Piece, size_t Size,
        int Mode, LINE_MATCH* Match) {
  if (Mode & kMatchEnds) {
    std::string Tail = TailText(First, Then);
    if (Size < Tail.size() || memcmp(Piece + Size - Tail.size(), Tail.data(), Tail.size()) != 0)
      return 0;
    Mode = (Mode & ~kMatchEnds) | kMatchLead;
  }
  MATCHER M;
  M.Pieces[0] = First;
  M.Pieces[1] = Then;
  M.PieceCount = Then != nullptr ? 2 : 1;
  M.Text = Piece;
  M.End = Piece + Size;
  M.Mode = Mode;
  M.Match = Match;
  return MatchFrom(M, 0, 0, Piece, 0);
}

}  // namespace

int MatchFormatPiece(const char* Format, size_t Length, size_t CutAt, const char* Piece,
                     size_t Size, int Mode, LINE_MATCH* Match) {
  FORMAT_PIECE Read;
  if (!ParseFormatPiece(Format, Length, CutAt, &Read)) return 0;
  return Run(&Read, nullptr, Piece, Size, Mode, Match);
}

int MatchLine(LINE_KIND Kind, int Index, const std::string& Piece, int Mode, LINE_MATCH* Match,
              LINE_KIND Then) {
  const FORMAT_PIECES& F = Formats();
  const std::vector<FORMAT_PIECE>& Pieces = F.Pieces[Kind];
  if (Index < 0 || (size_t)Index >= Pieces.size()) return 0;
  const FORMAT_PIECE* Next =
      (Then != kLineKinds && !F.Pieces[Then].empty()) ? &F.Pieces[Then][0] : nullptr;
  return Run(&Pieces[(size_t)Index], Next, Piece.data(), Piece.size(), Mode, Match);
}

std::string FieldText(const std::string& Piece, const LINE_FIELD& Field) {
  return Piece.substr(Field.Offset, Field.Length);
}
