// Reading the conversions of a line format (lines_table.h), and printing a
// line with its format. The conversions are read by one function for both
// sides: at compile time, to check that a printer passes the argument types
// its format takes, and at run time, by the matcher that reads saved runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "log/lines_table.h"

// One conversion of a format, after its '%'.
typedef struct _LINE_CONVERSION {
  int bZeroPad;   // the 0 flag
  int Width;      // 0 when none
  int Precision;  // -1 when none
  int Bits;       // the integer's width: 32, or 64 (ll, I64, and l where long is 64-bit)
  char Type;      // c s d u x f, or % for a literal percent sign
} LINE_CONVERSION;

// Reads the conversion that begins at P (just past its '%'). Returns the
// first character after it, or null for a conversion the formats do not use.
constexpr const char* ReadLineConversion(const char* P, LINE_CONVERSION* C) {
  C->bZeroPad = 0;
  C->Width = 0;
  C->Precision = -1;
  C->Bits = 32;
  C->Type = 0;
  if (*P == '%') {
    C->Type = '%';
    return P + 1;
  }
  if (*P == '0') {
    C->bZeroPad = 1;
    P++;
  }
  for (; *P >= '0' && *P <= '9'; P++) C->Width = C->Width * 10 + (*P - '0');
  if (*P == '.') {
    C->Precision = 0;
    for (P++; *P >= '0' && *P <= '9'; P++) C->Precision = C->Precision * 10 + (*P - '0');
  }
  if (P[0] == 'l' && P[1] == 'l') {
    C->Bits = 64;
    P += 2;
  } else if (P[0] == 'l') {
    C->Bits = (int)(sizeof(long) * 8);
    P++;
  } else if (P[0] == 'I' && P[1] == '6' && P[2] == '4') {
    C->Bits = 64;
    P += 3;
  }
  switch (*P) {
    case 'c':
    case 's':
    case 'f':
      if (C->Bits != 32 || (*P != 'f' && C->Precision >= 0)) return nullptr;
      break;
    case 'd':
      if (C->Precision >= 0 || C->Bits != 32) return nullptr;
      break;
    case 'u':
    case 'x':
      if (C->Precision >= 0) return nullptr;
      break;
    default: return nullptr;
  }
  C->Type = *P;
  return P + 1;
}

namespace lines_format_check {

// The argument a conversion takes, as one letter: c a char, s a text, f a
// double, i an int, u a 32-bit unsigned, U a 64-bit unsigned.
constexpr char TakesOf(const LINE_CONVERSION& C) {
  switch (C.Type) {
    case 'd': return 'i';
    case 'u':
    case 'x': return C.Bits == 32 ? 'u' : 'U';
    default: return C.Type;
  }
}

template <typename T>
constexpr char ArgumentOf() {
  typedef typename std::decay<T>::type U;
  if (std::is_same<U, char>::value) return 'c';
  if (std::is_same<U, const char*>::value || std::is_same<U, char*>::value) return 's';
  if (std::is_same<U, double>::value) return 'f';
  if (std::is_same<U, int>::value) return 'i';
  if (std::is_integral<U>::value && std::is_unsigned<U>::value && sizeof(U) == 4) return 'u';
  if (std::is_integral<U>::value && std::is_unsigned<U>::value && sizeof(U) == 8) return 'U';
  return '!';
}

// Whether Format takes exactly the arguments Arguments names, in order.
constexpr bool Takes(const char* Format, const char* Arguments) {
  for (const char* P = Format; *P != '\0';) {
    if (*P++ != '%') continue;
    LINE_CONVERSION C{};
    P = ReadLineConversion(P, &C);
    if (P == nullptr) return false;
    if (C.Type == '%') continue;
    if (*Arguments++ != TakesOf(C)) return false;
  }
  return *Arguments == '\0';
}

template <typename... Args>
struct ARGUMENTS {
  static constexpr char Letters[] = {ArgumentOf<Args>()..., '\0'};
};

}  // namespace lines_format_check

// Format with its arguments, as a text of the length they need (texts from
// callers, names and system texts, are taken in whole).
std::string FormatLineText(const char* Format, ...);
// Format with its arguments into Text (Size bytes, cut to fit, always ended
// by a zero).
void FormatLineInto(char* Text, size_t Size, const char* Format, ...);

// The line of Kind with its figures; does not compile unless the arguments
// are of the types its format takes.
template <LINE_KIND Kind, typename... Args>
std::string LineText(Args... Values) {
  static_assert(lines_format_check::Takes(kLineFormats[Kind].Format,
                                          lines_format_check::ARGUMENTS<Args...>::Letters),
                "the arguments do not fit the line's format");
  return FormatLineText(kLineFormats[Kind].Format, Values...);
}

template <LINE_KIND Kind, typename... Args>
void LineTextInto(char* Text, size_t Size, Args... Values) {
  static_assert(lines_format_check::Takes(kLineFormats[Kind].Format,
                                          lines_format_check::ARGUMENTS<Args...>::Letters),
                "the arguments do not fit the line's format");
  FormatLineInto(Text, Size, kLineFormats[Kind].Format, Values...);
}
