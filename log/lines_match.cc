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
  for (; Q < End; Q++) {
    int D = Base == 16 ? HexValue(*Q) : (IsDigit(*Q) ? *Q - '0' : -1);
    if (D < 0) break;
    if (V > (Max - (uint64_t)D) / (uint64_t)Base) return 0;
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
  char Buffer[400];
  size_t N = (size_t)(Q - P);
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
    size_t Natural = NaturalLength(V, Base);
    if (C.bZeroPad && N != Natural && Sign + N != (size_t)C.Width) return 0;
    N += Sign;
    Field->Unsigned = V;
    Field->Signed = bMinus ? -(int64_t)(V - 1) - 1 : (int64_t)V;
  }
  if (N == 0) return 0;
  // Spaces pad a number to its width, and only then.
  if (Pad != (N < (size_t)C.Width ? (size_t)C.Width - N : 0)) return 0;
  return Pad + N;
}

// One match in progress: the format's pieces in order (the first, then the
// one that follows it on the same line, if any) against one piece of text.
typedef struct _MATCHER {
  const char* Format[2];
  const char* FormatEnd[2];
  int Pieces;
  const char* Cut;  // in Format[0]; null for none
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

int MatchFrom(const MATCHER& M, int Piece, const char* F, const char* P, int Count) {
  const char* End = M.End;
  for (;;) {
    const char* FEnd = M.FormatEnd[Piece];
    int bPastCut = (M.Mode & kMatchCut) && M.Cut != nullptr && (Piece > 0 || F >= M.Cut);
    if (bPastCut && P == End) return Done(M, P, Count);
    if (F == FEnd) {
      if (Piece + 1 < M.Pieces) {
        Piece++;
        F = M.Format[Piece];
        continue;
      }
      return (P == End || (M.Mode & kMatchPrefix)) ? Done(M, P, Count) : 0;
    }
    if (*F != '%' || F[1] == '%') {
      // Literal text, up to the next conversion or the cut point.
      const char* Lit = F;
      size_t N = 1;
      if (*F == '%') {
        Lit = F + 1;  // "%%" stands for one '%'
        F += 2;
      } else {
        const char* Stop = (!bPastCut && M.Cut != nullptr && Piece == 0 && M.Cut > F) ? M.Cut
                                                                                       : FEnd;
        const char* Q = F;
        while (Q < Stop && *Q != '%') Q++;
        N = (size_t)(Q - F);
        F = Q;
      }
      size_t Left = (size_t)(End - P);
      if (Left < N) return bPastCut && memcmp(P, Lit, Left) == 0 ? Done(M, End, Count) : 0;
      if (memcmp(P, Lit, N) != 0) return 0;
      P += N;
      continue;
    }
    LINE_CONVERSION C;
    const char* Next = ReadLineConversion(F + 1, &C);
    if (Next == nullptr || Next > FEnd || Count >= kLineMaxFields) return 0;
    LINE_FIELD* Field = &M.Match->Fields[Count];
    *Field = LINE_FIELD();
    Field->Type = C.Type;
    F = Next;
    if (C.Type == 'c') {
      if (P == End) return 0;
      Field->Unsigned = (unsigned char)*P++;
      Count++;
      continue;
    }
    if (C.Type == 's') {
      // The text that follows the field in the format, up to the next
      // conversion or the end of the piece.
      const char* Lit = F;
      while (F < FEnd && *F != '%') F++;
      size_t LitLength = (size_t)(F - Lit);
      int bLast = F == FEnd && Piece + 1 == M.Pieces;
      if (LitLength == 0 && !bLast) return 0;  // two fields in a row: no text between to tell them
      for (const char* R = P; R <= End; R++) {
        if (LitLength == 0) R = End;  // at the end of the format: the rest of the piece
        else if ((size_t)(End - R) < LitLength) break;
        else if (memcmp(R, Lit, LitLength) != 0) continue;
        size_t Span = (size_t)(R - P);
        if (Span < (size_t)C.Width) continue;
        size_t Pad = 0;
        if (Span == (size_t)C.Width)
          while (Pad < Span && P[Pad] == ' ') Pad++;
        Field->Offset = (size_t)(P + Pad - M.Text);
        Field->Length = Span - Pad;
        if (LitLength == 0) return Done(M, End, Count + 1);
        if (MatchFrom(M, Piece, F, R + LitLength, Count + 1)) return 1;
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

// The pieces of every format, and where its cut point falls, worked out once.
typedef struct _FORMAT_PIECE {
  const char* Begin;
  const char* End;
} FORMAT_PIECE;

typedef struct _FORMAT_PIECES {
  std::vector<FORMAT_PIECE> Pieces[kLineKinds];
  const char* Cut[kLineKinds];
} FORMAT_PIECES;

FORMAT_PIECES SplitFormats() {
  FORMAT_PIECES Out;
  for (int k = 0; k < kLineKinds; k++) {
    const LINE_FORMAT& L = kLineFormats[k];
    for (const char* P = L.Format; *P != '\0';) {
      const char* Q = P;
      while (*Q != '\0' && *Q != '\n' && *Q != '\r') Q++;
      int bBlank = 1;
      for (const char* R = P; R < Q; R++) bBlank = bBlank && *R == ' ';
      if (!bBlank) Out.Pieces[k].push_back(FORMAT_PIECE{P, Q});
      P = *Q != '\0' ? Q + 1 : Q;
    }
    const char* Cut = L.CutAfter != nullptr ? strstr(L.Format, L.CutAfter) : nullptr;
    Out.Cut[k] = Cut != nullptr ? Cut + strlen(L.CutAfter) : nullptr;
  }
  return Out;
}

const FORMAT_PIECES& Formats() {
  static const FORMAT_PIECES Pieces = SplitFormats();
  return Pieces;
}

}  // namespace

int MatchFormatPiece(const char* Format, size_t Length, size_t CutAt, const char* Piece,
                     size_t Size, int Mode, LINE_MATCH* Match) {
  MATCHER M;
  M.Format[0] = Format;
  M.FormatEnd[0] = Format + Length;
  M.Pieces = 1;
  M.Cut = CutAt <= Length ? Format + CutAt : nullptr;
  M.Text = Piece;
  M.End = Piece + Size;
  M.Mode = Mode;
  M.Match = Match;
  return MatchFrom(M, 0, Format, Piece, 0);
}

int MatchLine(LINE_KIND Kind, int Index, const std::string& Piece, int Mode, LINE_MATCH* Match,
              LINE_KIND Then) {
  const FORMAT_PIECES& F = Formats();
  const std::vector<FORMAT_PIECE>& Pieces = F.Pieces[Kind];
  if (Index < 0 || (size_t)Index >= Pieces.size()) return 0;
  MATCHER M;
  M.Format[0] = Pieces[(size_t)Index].Begin;
  M.FormatEnd[0] = Pieces[(size_t)Index].End;
  M.Pieces = 1;
  if (Then != kLineKinds && !F.Pieces[Then].empty()) {
    M.Format[1] = F.Pieces[Then][0].Begin;
    M.FormatEnd[1] = F.Pieces[Then][0].End;
    M.Pieces = 2;
  }
  const char* Cut = F.Cut[Kind];
  M.Cut = (Cut != nullptr && Cut >= M.Format[0] && Cut <= M.FormatEnd[0]) ? Cut : nullptr;
  M.Text = Piece.data();
  M.End = Piece.data() + Piece.size();
  M.Mode = Mode;
  M.Match = Match;
  return MatchFrom(M, 0, M.Format[0], M.Text, 0);
}

std::string FieldText(const std::string& Piece, const LINE_FIELD& Field) {
  return Piece.substr(Field.Offset, Field.Length);
}
