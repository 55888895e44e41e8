#pragma once

// Writing SVG text: formatted appends and text made safe for XML.

#include <string>

#include "map/surface.h"

typedef struct _SVG_OUT {
  std::string Text;
} SVG_OUT;

// Appends printf-style text of any length.
void Put(SVG_OUT* Out, const char* Format, ...);

// Text for element content or an attribute: &, <, >, " escaped, and every
// byte outside printable ASCII (a log may hold anything) shown as '?', so
// the document is always well-formed.
std::string XmlText(const std::string& Text);

// A number as a plot label: at most three decimals, trailing zeros off;
// two significant digits below 0.01.
std::string Label(double Value);

// A size in the largest binary unit that keeps it at 1 or more ("1.82 TB",
// "512 bytes"), with three significant digits or more.
std::string SizeLabel(long double Bytes);

// A "nice" step (1, 2 or 5 times a power of ten) that divides Span into
// about Parts pieces; Span > 0.
double NiceStep(double Span, int Parts);

// A whole document around Body: the XML declaration, the svg element of
// kSvgWidth by Height, its title and style sheet, and a white background.
std::string SvgDocument(const SVG_OUT& Body, int Height, const std::string& Title,
                        const char* Style);

// Layout shared by the parts of the picture, in pixels.
const int kSvgWidth = 1000;
const int kPlotLeft = 70;
const int kPlotWidth = 900;

// The whole picture: one self-contained SVG document (no script, no
// external reference). Name is shown in the header (the log's file name).
std::string RenderSvg(const SURFACE* Surface, const std::string& Name);

// Each part draws from Top down and returns the y below what it drew.
int DrawHeader(SVG_OUT* Out, const SURFACE* Surface, const std::string& Name, int Top);
int DrawRateCurve(SVG_OUT* Out, const SURFACE* Surface, int Top);
int DrawBlockMap(SVG_OUT* Out, const SURFACE* Surface, int Top);
int DrawLegend(SVG_OUT* Out, const SURFACE* Surface, int Top);
int DrawHistogram(SVG_OUT* Out, const SURFACE* Surface, int Top);
