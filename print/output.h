// Everything the tool prints goes through here, in the form log/lines.h
// gives it. Each text is pushed out at once, also when standard output is a
// pipe or a file, so that a saved run holds every read that was made (one
// write per progress text) and a run that is killed loses nothing printed.
#pragma once

#include <string>

void PrintText(const char* Text);
void PrintText(const std::string& Text);

// A complaint about the command line, on standard error (pushed at once).
void PrintErrorText(const std::string& Text);

// Reports on standard error a failure to write standard output during the
// run, if there was one. Returns 1 when standard output took everything, 0
// when it did not. With bQuietIfReaderGone, output that failed only because
// its reader went away (a pipe to a program that ended) is not reported: the
// run that asks ends by a signal, which says enough.
int FinishOutput(int bQuietIfReaderGone = 0);
