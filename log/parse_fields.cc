#include "log/parse_fields.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The figures of one matched line, in the order of the pattern.
typedef struct _FIELDS {
  uint64_t U[6];
  int Us;
  double F[2];
  int Fs;
  std::string Kind;
} FIELDS;

int IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

// Unsigned decimal as printf writes it: no sign, no leading zeros, at most
// Max. Returns the length taken, 0 when there is no such number at P.
size_t Unsigned(const char* P, const char* End, uint64_t Max, uint64_t* Value) {
  const char* Q = P;
  uint64_t V = 0;
  while (Q < End && IsDigit(*Q)) {
    unsigned D = (unsigned)(*Q - '0');
    if (V > (Max - D) / 10) return 0;
    V = V * 10 + D;
    Q++;
  }
  size_t N = (size_t)(Q - P);
  if (N == 0 || (N > 1 && *P == '0')) return 0;
  *Value = V;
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
  const char* Digits = Q;
  while (Q < End && IsDigit(*Q)) Q++;
  if (Q == Digits || (Q - Digits > 1 && *Digits == '0')) return 0;
  if (Q >= End || *Q != '.') return 0;
  Q++;
  for (int i = 0; i < Decimals; i++, Q++)
    if (Q >= End || !IsDigit(*Q)) return 0;
  char Buffer[400];
  size_t N = (size_t)(Q - P);
  if (N >= sizeof(Buffer)) return 0;
  memcpy(Buffer, P, N);
  Buffer[N] = '\0';
  *Value = strtod(Buffer, nullptr);
  return N;
}

const uint64_t kMaxSector = (uint64_t)INT64_MAX;

// Whether [P, End) could be the beginning of a number that lost its end.
int CouldBeCutNumber(const char* P, const char* End) {
  for (; P < End; P++)
    if (strchr("0123456789.-infa(d)", *P) == nullptr || *P == '\0') return 0;
  return 1;
}

// Matches Piece against Pattern, a line form in a notation of our own:
//   %S  a sector number (below 2^63)   %U  a 64-bit count    %W  a 32-bit count
//   %P  a sector number padded to four places (as %4 prints it)
//   %D  a %d figure (the value is not kept)
//   %F  a %.2f figure                  %G  a %.3f figure
//   %K  the drive kind: text up to the literal that follows, not empty
//   %T  the progress text's ten trailing spaces
//   |   a cut point: with bCut, the piece may end anywhere after it
// anything else stands for itself.
int Match(const std::string& Piece, const char* Pattern, int bCut, FIELDS* Out) {
  const char* P = Piece.data();
  const char* End = P + Piece.size();
  Out->Us = Out->Fs = 0;
  int bPastCut = 0;
  for (const char* Q = Pattern; *Q != '\0';) {
    if (bPastCut && P == End) return 1;
    if (*Q == '|') {
      bPastCut = bCut;
      Q++;
      continue;
    }
    if (*Q != '%') {
      const char* Lit = Q;
      while (*Q != '\0' && *Q != '%' && *Q != '|') Q++;
      size_t N = (size_t)(Q - Lit);
      size_t Left = (size_t)(End - P);
      if (Left < N) return bPastCut && memcmp(P, Lit, Left) == 0;
      if (memcmp(P, Lit, N) != 0) return 0;
      P += N;
      continue;
    }
    char Kind = Q[1];
    Q += 2;
    uint64_t V = 0;
    double D = 0;
    size_t N = 0;
    switch (Kind) {
      case 'S': N = Unsigned(P, End, kMaxSector, &V); break;
      case 'U': N = Unsigned(P, End, UINT64_MAX, &V); break;
      case 'W': N = Unsigned(P, End, UINT32_MAX, &V); break;
      case 'P': {
        const char* Digits = P;
        while (Digits < End && *Digits == ' ') Digits++;
        size_t Len = Unsigned(Digits, End, kMaxSector, &V);
        size_t Pad = (size_t)(Digits - P);
        if (Len == 0 || Pad != (Len < 4 ? 4 - Len : 0)) return 0;
        N = Pad + Len;
        break;
      }
      case 'D': {
        const char* Digits = P < End && *P == '-' ? P + 1 : P;
        N = Unsigned(Digits, End, 2147483648u, &V);
        if (N != 0) N += (size_t)(Digits - P);
        break;
      }
      case 'F': N = Fixed(P, End, 2, &D); break;
      case 'G': N = Fixed(P, End, 3, &D); break;
      case 'K': {
        const char* Lit = Q;
        while (*Q != '\0' && *Q != '%' && *Q != '|') Q++;
        size_t LitLen = (size_t)(Q - Lit);
        const char* Found = nullptr;
        for (const char* R = P; R + LitLen <= End; R++)
          if (memcmp(R, Lit, LitLen) == 0) {
            Found = R;
            break;
          }
        if (Found == nullptr || Found == P) return 0;
        Out->Kind.assign(P, Found);
        P = Found + LitLen;
        continue;
      }
      case 'T': {
        size_t Spaces = 0;
        while (P + Spaces < End && P[Spaces] == ' ') Spaces++;
        if (Spaces != 10 && !(bPastCut && P + Spaces == End && Spaces < 10)) return 0;
        P += Spaces;
        continue;
      }
      default: return 0;
    }
    // A number that ends a cut piece may have lost digits: it is not a figure.
    if (N == 0) return bPastCut && CouldBeCutNumber(P, End);
    P += N;
    if (bPastCut && P == End) return 1;
    if (Kind == 'F' || Kind == 'G') {
      if (Out->Fs < 2) Out->F[Out->Fs++] = D;
    } else if (Kind != 'D') {
      if (Out->Us < 6) Out->U[Out->Us++] = V;
    }
  }
  return P == End;
}

const size_t kProgressTextMax = 99;  // the progress buffer's 100 bytes, less the zero

}  // namespace

int StartsWith(const std::string& Text, const char* Prefix) {
  return Text.compare(0, strlen(Prefix), Prefix) == 0;
}

std::string Quote(const std::string& Piece) {
  std::string Out = "\"";
  size_t N = Piece.size() < 60 ? Piece.size() : 60;
  for (size_t i = 0; i < N; i++) {
    unsigned char Ch = (unsigned char)Piece[i];
    if (Ch >= 0x20 && Ch < 0x7f && Ch != '"' && Ch != '\\') {
      Out += (char)Ch;
    } else {
      char Hex[8];
      snprintf(Hex, sizeof(Hex), "\\x%02x", Ch);
      Out += Hex;
    }
  }
  Out += N < Piece.size() ? "\"..." : "\"";
  return Out;
}

int MatchProgressText(const std::string& Piece, int bCut, PROGRESS_FIELDS* F) {
  FIELDS Out;
  if (Piece.size() > kProgressTextMax) return 0;
  bCut = bCut || Piece.size() == kProgressTextMax;
  if (!Match(Piece, "%S/%S Ok ( %FKB/sec| = %Fx speed ) %D:%D to go%T", bCut, &Out) ||
      Out.Us < 2 || Out.Fs < 1)
    return 0;
  F->Sector = Out.U[0];
  F->LastSector = Out.U[1];
  F->KBPerSecond = Out.F[0];
  return F->Sector <= F->LastSector;
}

int MatchRescueProgressText(const std::string& Piece, int bCut, RESCUE_PROGRESS_FIELDS* F) {
  FIELDS Out;
  if (Piece.size() > kProgressTextMax) return 0;
  bCut = bCut || Piece.size() == kProgressTextMax;
  if (!Match(Piece, "Rescuing %S/%S: %U cylinder(s) left, %U sector(s) rescued|, %D:%D to go%T",
             bCut, &Out) ||
      Out.Us < 4)
    return 0;
  F->Sector = Out.U[0];
  F->TotalSectors = Out.U[1];
  F->CylindersLeft = Out.U[2];
  F->SectorsRescued = Out.U[3];
  return F->Sector < F->TotalSectors;
}

int MatchFailureLine(const std::string& Piece, uint64_t* Sector) {
  FIELDS Out;
  if (!Match(Piece, "**** Failed to read %P ****", 0, &Out)) return 0;
  *Sector = Out.U[0];
  return 1;
}

int MatchCheckingLine(const std::string& Piece, char* Letter) {
  // "Checking %c: as '\\.\%c:'", the same character twice.
  if (Piece.size() != 23) return 0;
  char L = Piece[9];
  if (Piece != std::string("Checking ") + L + ": as '\\\\.\\" + L + ":'") return 0;
  *Letter = L;
  return 1;
}

int MatchCheckingPathLine(const std::string& Piece, std::string* Path) {
  const std::string Head = "Checking /";
  if (Piece.compare(0, Head.size(), Head) != 0 || Piece.back() != '\'') return 0;
  // "Checking " P " as '" P "'": the path's length follows from the whole.
  const size_t Fixed = 9 + 5 + 1;
  if (Piece.size() < Fixed + 2 || (Piece.size() - Fixed) % 2 != 0) return 0;
  const size_t Length = (Piece.size() - Fixed) / 2;
  std::string P = Piece.substr(9, Length);
  if (Piece != "Checking " + P + " as '" + P + "'") return 0;
  *Path = P;
  return 1;
}

int MatchReportSectorLine(const std::string& Piece, std::string* Kind, uint32_t* BytesPerSector) {
  FIELDS Out;
  if (!Match(Piece, "%K has %W bytes per sector", 0, &Out)) return 0;
  *Kind = Out.Kind;
  *BytesPerSector = (uint32_t)Out.U[0];
  return 1;
}

int MatchCountLine(const std::string& Piece, const char* Suffix, uint32_t* Count) {
  FIELDS Out;
  std::string Pattern = std::string("%W") + Suffix;
  if (!Match(Piece, Pattern.c_str(), 0, &Out)) return 0;
  *Count = (uint32_t)Out.U[0];
  return 1;
}

int MatchReportSizeLine(const std::string& Piece, std::string* Kind, uint64_t* Cylinders,
                        uint32_t* BytesPerCylinder, double* TotalMB, uint64_t* TotalKB) {
  FIELDS Out;
  if (!Match(Piece, "%K has %U cylinders of %W bytes = %GMB (%UKB) total ", 0, &Out)) return 0;
  *Kind = Out.Kind;
  *Cylinders = Out.U[0];
  *BytesPerCylinder = (uint32_t)Out.U[1];
  *TotalMB = Out.F[0];
  *TotalKB = Out.U[2];
  return 1;
}

int MatchVerdictBad(const std::string& Piece, std::string* Kind, uint64_t* BadTracks) {
  FIELDS Out;
  if (!Match(Piece, "***** %K has %U bad track(s) ! *****", 0, &Out)) return 0;
  *Kind = Out.Kind;
  *BadTracks = Out.U[0];
  return 1;
}

int MatchVerdictOk(const std::string& Piece, std::string* Kind) {
  FIELDS Out;
  if (!Match(Piece, "%K checked out OK", 0, &Out)) return 0;
  *Kind = Out.Kind;
  return 1;
}

int MatchCylindersMissing(const std::string& Piece, uint64_t* Count) {
  FIELDS Out;
  if (!Match(Piece, "%U cylinder(s) missing from the dump file", 0, &Out)) return 0;
  *Count = Out.U[0];
  return 1;
}

int MatchRescueHeading(const std::string& Piece, uint64_t* Cylinders) {
  FIELDS Out;
  if (!Match(Piece, "Rescuing %U failed cylinder(s)....", 0, &Out)) return 0;
  *Cylinders = Out.U[0];
  return 1;
}

int MatchRescueSummary(const std::string& Piece, RESCUE_SUMMARY_FIELDS* F) {
  FIELDS Out;
  if (!Match(Piece,
             "Rescue: %U failed cylinder(s), %U sector(s) rescued, %U sector(s) unreadable, "
             "%U cylinder(s) not reached",
             0, &Out))
    return 0;
  F->FailedCylinders = Out.U[0];
  F->SectorsRescued = Out.U[1];
  F->SectorsUnreadable = Out.U[2];
  F->CylindersNotReached = Out.U[3];
  return 1;
}

int MatchUnreadableRange(const std::string& Piece, uint64_t* First, uint64_t* Last) {
  FIELDS Out;
  if (!Match(Piece, "Unreadable sectors %S-%S", 0, &Out)) return 0;
  *First = Out.U[0];
  *Last = Out.U[1];
  return *First <= *Last;
}

int MatchMoreRanges(const std::string& Piece, uint64_t* Count) {
  FIELDS Out;
  if (!Match(Piece, "... and %U more range(s)", 0, &Out)) return 0;
  *Count = Out.U[0];
  return 1;
}

int IsPreSizeLine(const std::string& Piece) {
  size_t N = Piece.size();
  return StartsWith(Piece, "Set dump file size to ") &&
         ((N >= 5 && Piece.compare(N - 5, 5, "...OK") == 0) ||
          (N >= 7 && Piece.compare(N - 7, 7, "...Fail") == 0));
}

int IsOpenFailure(const std::string& Piece) {
  FIELDS Out;
  return StartsWith(Piece, "Failed to open ") || StartsWith(Piece, "Failed to get geometry ") ||
         Match(Piece, "Drive %K reports no usable geometry", 0, &Out) ||
         Piece == "Failed to read bootsector" || Piece == "Disk has zero size??" ||
         Piece == "Out of memory: cannot open the drive";
}

int IsScanRefusal(const std::string& Piece) {
  FIELDS Out;
  return Match(Piece, "Cylinder of %U sectors of %W bytes is too large to read at once (4 GB or more)",
               0, &Out) ||
         Match(Piece, "Cylinder of %U sectors is more than one read can take (65535)", 0, &Out) ||
         Piece == "Drive reports zero sectors per cylinder; nothing can be read" ||
         Match(Piece, "Failed to allocate a read buffer of %W bytes", 0, &Out);
}
